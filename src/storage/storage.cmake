qalo_module(storage CORE directory_listing.cpp paths.cpp)
