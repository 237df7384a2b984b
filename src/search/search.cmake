# The global search over every kind of record.
qalo_module(search CORE global_search.cpp text_index.cpp COMMANDS search.cpp)
