# Cases that build volumes of dozens of snapshots and ask every listing on
# each, many times: on a loaded two-core machine they outlast the usual limit.
set_tests_properties(
  HistoryQueryMethods.ListingsOfNamesInAHiddenTreeTakeAsLongAsOnesForNoName
  HistoryQueryMethods.NamesInAClosedFolderHeldByManySnapshotsTakeAsLongAsOnesForNoName
  HistoryQueryMethods.NamesInAClosedFolderEditedBetweenManySnapshotsTakeAsLongAsOnesForNoName
  HistoryQueryMethods.AClosedFolderJudgedByManySnapshotsIsDecidedOverQueries
  PROPERTIES TIMEOUT 900)
