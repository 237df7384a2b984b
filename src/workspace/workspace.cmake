# Folders and links, the inventory walk and scan, the document index, the background
# reconcile; the live watcher starts platform folder watches.
qalo_module(workspace
  CORE document_index.cpp document_index_store.cpp index_progress.cpp inventory.cpp reconcile.cpp walk.cpp workspace_store.cpp
  SHELL main_watcher.cpp watcher.cpp
  COMMANDS workspace.cpp)
