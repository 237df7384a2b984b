# The WeChat channel: binding store, bot protocol, inbound batch, runtime and login.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
qalo_module(weixin
  CORE inbound.cpp protocol.cpp runtime.cpp store.cpp
  COMMANDS weixin.cpp)
target_link_libraries(qalo_core PUBLIC PkgConfig::QRENCODE)
