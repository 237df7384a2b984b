qalo_tests(works project_relations_test.cpp resume_points_test.cpp work_detail_test.cpp works_test.cpp)
