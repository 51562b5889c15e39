# SPDX-License-Identifier: MIT
# The tests that wait out Client's own limits (a delivery's minute, TCP's
# retransmissions through an outage, a stall) take from a quarter of a minute
# to more than a minute each. They start first, so that a run takes about as
# long as the longest of them, not that and whatever ran before it. CTest
# includes this after the tests that GoogleTest has listed.
set(long_tests [[RiddenOutTest|StalledTest|HandshakeLongerThanTheStallLimit|ServerReadingAKilobyteASecond|SilentFloodDoesNotDelayTalkers]])
foreach(test IN LISTS unit_tests_TESTS process_tests_TESTS)
  if(test MATCHES "${long_tests}")
    set_tests_properties("${test}" PROPERTIES COST 1000)
  endif()
endforeach()
