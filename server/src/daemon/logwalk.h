// The objects whose log files time rotation renames besides the fixed
// files: every connector without a period of its own (its connector and
// PDU files), every configured plugin and every connector group.  The
// database profiles keep their own list (store/db).
//
// Time rotation walks these under the log lock, where nothing may take a
// lock that a logging thread holds.  So the registries are not walked
// there: logwalk_refresh copies their names into a list of its own, under
// a lock that is never held while logging, and the walker reads that copy.
//
// Callers: the server's start-up and every refresh that applied, on the
// main thread, once the connectors, plugins and groups of the new
// configuration exist (connector threads are paused or not started, so the
// registries stand still).  logwalk_cleanup at shutdown.
//
// Failure: none; a walker that cannot be registered (the log's table is
// full) leaves these files to size rotation only.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Takes the current names from the connector registry, plugin_foreach_ro
// and connectorgroup_foreach; registers the walker on the first call.
void logwalk_refresh(void);
// Forgets the names (the walker stays registered and adds nothing).
void logwalk_cleanup(void);

#ifdef __cplusplus
}
#endif
