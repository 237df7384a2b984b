# The only lists of every domain; each domain's wrappers come with its own fragment.
qalo_module(commands COMMANDS command_table.cpp job_table.cpp system.cpp)
