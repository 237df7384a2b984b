qalo_tests(weixin protocol_test.cpp inbound_test.cpp channel_test.cpp)
qalo_tests(support fake_bot.cpp)
