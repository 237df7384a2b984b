qalo_module(qa
  CORE answering.cpp collection.cpp corpus.cpp corpus_documents.cpp corpus_tokens.cpp index_counts.cpp scope.cpp source_view.cpp turns.cpp
  COMMANDS qa.cpp)
