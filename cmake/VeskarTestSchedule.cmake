# Read by ctest in each folder with GoogleTest programs, once their tests are listed: how the
# tests share the machine when more run at once than there are cores (scripts/test runs several
# per core, since most of them wait on sockets, timers and child processes).
#
# COST: the long tests start first. A fresh build has no timing history, and a test that waits
# two minutes for a peer's timer, started last, would hold the whole run that long. Figures are
# seconds on 2 cores (default build / ASan / TSan where they differ); only their order matters.
set(_veskar_costs
  "^ControlServerTest\\.AnswersNobodyReadsStayWithinTheBudget$" 200
  "^WireguardGoInterop\\.AnswersRekeyStartedByWireguardGoWithoutLoss$" 140
  "^Transports/Drill\\.RelayKilledAndRestarted/" 35
  "^Transports/PacketTunnelNetns\\." 30
  "^MasqueH3Transport\\.NoUsableAssignmentTimesOut$" 12
  "^Transports/PathChangeNetns\\." 10
  "^Transports/Drill\\.RandomLossOnTheRelayPath/" 10
  "^TokenSupplyTest\\.StalledRequestRestartsOnceOnANewConnection$" 10
  "^MasqueH3Netns\\." 9
  "^WireguardGoInterop\\." 8
  "^VeskarWindowTest\\." 8
  "^LabClientNetns\\." 7
  "^WgTransportTest\\.HandshakeAttempts$" 7
  "^ControllerTest\\.AttemptsAreStaggeredAndTheRaceTimesOut$" 7
  "^MasqueH2Test\\.NoAddressAssignmentTimesOut$" 7
  "^AccountServiceTest\\.ScriptedFaultsAreUsedOnceInOrder$" 6)

# RESOURCE_LOCK: tests that start python3-dbusmock doubles on a private bus, one at a time. Each
# waits a bounded time for its doubles and skips when they are not up; several interpreters
# starting at once on two busy cores missed that bound and skipped.
set(_veskar_locks
  "^SystemdBackendTest\\." dbus_doubles
  "^PolkitAuthorityTest\\." dbus_doubles
  "^SleepMonitorTest\\." dbus_doubles
  "^ControlServerTest\\.OutsidersNeedPolkitAndMembersAreNeverAskedAbout$" dbus_doubles
  "^ApprovalTest\\." dbus_doubles
  "^NetworkSettingsApplierNetnsTest\\.ResolversGoToSystemdResolvedWhenItRuns$" dbus_doubles)

# Sets `property` from the first pattern of `table` (pattern, value, ...) that `test` matches.
function(_veskar_schedule test table property)
  set(rest ${${table}})
  while(rest)
    list(POP_FRONT rest pattern value)
    if(test MATCHES "${pattern}")
      set_tests_properties("${test}" PROPERTIES ${property} ${value})
      return()
    endif()
  endwhile()
endfunction()

get_cmake_property(_veskar_vars VARIABLES)
foreach(_veskar_var IN LISTS _veskar_vars)
  if(NOT _veskar_var MATCHES "^veskar_.*_TESTS$")
    continue()
  endif()
  foreach(_veskar_test IN LISTS ${_veskar_var})
    _veskar_schedule("${_veskar_test}" _veskar_costs COST)
    _veskar_schedule("${_veskar_test}" _veskar_locks RESOURCE_LOCK)
  endforeach()
endforeach()
