# The sources of the meter protocol component, shared with the fuzzing build.
set(ORVEK_DLMS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/acse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/axdr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bytes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datetime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hdlc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/units.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdlms.cpp)
