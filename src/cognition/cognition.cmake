qalo_module(cognition CORE digest.cpp COMMANDS cognition.cpp)
