qalo_module(qa
  CORE answering.cpp collection.cpp corpus.cpp corpus_documents.cpp scope.cpp turns.cpp
  COMMANDS qa.cpp)
