qalo_module(cognition CORE relevance.cpp)
