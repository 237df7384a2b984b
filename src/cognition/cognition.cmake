qalo_module(cognition CORE digest.cpp digest_files.cpp digest_text.cpp COMMANDS cognition.cpp)
