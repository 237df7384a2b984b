qalo_module(storage CORE cache_entries.cpp directory_listing.cpp paths.cpp)
