# Cases that pin themselves to the first two CPUs (OnTwoCPUs) and measure
# how far the helper grows and how soon it shrinks: run together they
# would share those two CPUs with each other's bursts, whatever the machine.
set_tests_properties(
  HistoryQueryMethods.LargeAnswersThatAUserNeverReadsHoldAtMostTheirShare
  HistoryQueryMethods.MemoryABurstOfUnreadComparisonsTookGoesBackAfterItsClientsClose
  PROPERTIES RESOURCE_LOCK first-two-cpus)

# Closes each long call's connections in turn on a volume of 150,000
# names: about 200 s alone, more beside other suites.
set_tests_properties(HistoryQueryMethods.EveryLongCallStopsWhenItsCallerGoes PROPERTIES TIMEOUT 900)
