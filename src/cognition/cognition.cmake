qalo_module(cognition CORE relevance.cpp digest.cpp COMMANDS cognition.cpp)
