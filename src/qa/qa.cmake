qalo_module(qa
  CORE answering.cpp collection.cpp corpus.cpp scope.cpp turns.cpp
  COMMANDS qa.cpp)
