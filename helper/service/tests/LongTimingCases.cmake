# Cases that build volumes of dozens of snapshots and time every listing on
# each, twice: on a loaded two-core machine they outlast the usual limit.
set_tests_properties(
  HistoryQueryMethods.ListingsOfNamesInAHiddenTreeTakeAsLongAsOnesForNoName
  HistoryQueryMethods.NamesInAClosedFolderHeldByManySnapshotsTakeAsLongAsOnesForNoName
  HistoryQueryMethods.NamesInAClosedFolderEditedBetweenManySnapshotsTakeAsLongAsOnesForNoName
  HistoryQueryMethods.AClosedFolderJudgedByManySnapshotsIsDecidedOverQueries
  PROPERTIES TIMEOUT 900)
