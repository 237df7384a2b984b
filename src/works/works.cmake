qalo_module(works
  CORE project_relations.cpp resume_points.cpp work_deletion.cpp work_detail.cpp work_file_refs.cpp works.cpp
  COMMANDS works.cpp)
