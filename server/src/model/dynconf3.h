/*
 * dynconf3: the configuration store.
 *
 * One configuration object (dynconf3_t) holds a whole configuration of the
 * server as typed values: the general keys and any number of named sections
 * of seven kinds (CONNECTOR, CONNECTORGROUP, DB, DOMAIN, PLUGIN, SATPOOL,
 * SERVICE).  It is filled from the environment ("ZAV_" overrides), then from
 * "server.cfg" in the base directory, and optionally from further files (the
 * export of the database-held configuration) read with dynconf3_parsefile().
 * Every value is checked against its key's type when it is read and stored
 * in typed form, so readers never parse.  Every other module reads settings
 * only through the getters below, passing its own default, and gets a copy.
 *
 * Keys.  The key table (confkeys.h) is registered once by dynconf3_init().
 * A module that brings keys of its own adds rows with
 * dynconf3_register_keys(); until it has, its keys are unknown keys, and an
 * unknown key makes a load fail.
 *
 * Precedence.  Sources are read into one object in the order environment,
 * "server.cfg", database export; the first value of a key wins for the
 * single-value getters.  A key that got a value from the environment keeps
 * it: later values of that key in the same place are ignored.
 *
 * Current configuration.  One object is current at a time.  A refresh or
 * reload builds a new object with dynconf3_new() and installs it with
 * dynconf3_use() only when it applied.  Getters given a null configuration
 * read the current one and copy the value out; a swap never shows them a
 * half-built or freed object.  Each reading thread holds the configuration
 * it last read (and reads it without a lock) until it sees that a swap has
 * happened, so a read that starts after dynconf3_use() returned gets the
 * new configuration, and a retired one lives until every thread that read
 * it has read again or ended.  Section pointers and URL references handed
 * out point into an object: a thread that keeps them across a possible swap
 * holds the object with dynconf3_acquire() / dynconf3_release(); a replaced
 * object is freed when its last holder lets go, never under a holder's
 * feet.
 *
 * Thread-safety.  dynconf3_init, dynconf3_destroy and dynconf3_register_keys
 * run before / after the threads that read.  Objects never change once
 * loaded; any thread may call any getter.  A parse holds the configuration
 * lock (the reader state is shared), so parses are serialised; the lock is
 * recursive, so a walk's callback may call the getters and look-ups again.
 *
 * Failures.  dynconf3_new() returns null when "server.cfg" is missing, a
 * line is refused (unknown section type, unknown key, rejected value; the
 * line reader reports the row) or a mandatory key is missing; the reasons
 * are logged.  Environment entries never make a load fail.  Getters never
 * fail: an absent key gives the caller's default, an empty buffer or null.
 *
 * Secrets: values of secret keys (PASSWORD, SSL_PASSWORD, XAUTHPASSWORD...)
 * and URL passwords are shown as "***" in every log line of this module.
 */
#ifndef ZAV_MODEL_DYNCONF3_H
#define ZAV_MODEL_DYNCONF3_H

#include <stdint.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/refcounter.h"
#include "base/vbuf.h"
#include "model/confkeys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Containers private to the store (key-number indexed value lists, the
 * section maps of a configuration, the key-name maps of the key table). */
typedef struct dc3_values dc3_values_t;
typedef struct dc3_sectionmap dc3_sectionmap_t;
typedef struct dc3_namemap dc3_namemap_t;

/* One key table entry. */
typedef struct conf_entry_t {
  conf_type_t type;
  conf_importance_t importance;
  vbuf_t name; /* the key name as registered */
} conf_entry_t;

/* Bits of conf_value_t.flags. */
#define CONF_VALUE_FROM_ENV 0x1

/*
 * One configured value.  It owns its text and its URL reference.
 * long_value: every integer-like type (BOOLEAN, CHARCODE, INTEGER, LOGLEVEL,
 * the restricted integers, PORT, SSL_VERSION, STATUS, TON, NPI).
 * float_value: FLOAT.  string_value: the text of ADDRESS, DATABASE_PROFILE,
 * DIRECTORY_NAME, FILE_NAME, OPTIONAL_STRING, STRING, CONNECTOR_NAME and the
 * text as written of a FLOAT; null for the others.  url_value: ADDRESS only,
 * a counter holding the parsed url_t (empty when the text did not parse).
 */
typedef struct conf_value_t {
  int flags;
  long long_value;
  double float_value;
  vbuf_t *string_value;
  refcounter_t *url_value;
} conf_value_t;

/* Bits of conf_section_t.flags. */
#define CONF_SECTION_LOOP_REPORTED 0x1

struct dynconf3_t;

/* One named section. */
typedef struct conf_section_t {
  uint32_t flags;            /* CONF_SECTION_LOOP_REPORTED, set atomically */
  struct dynconf3_t *conf;   /* the owning configuration */
  conf_section_no_t section_no;
  dc3_values_t *values;      /* the section's own values, by key number */
  char *name;                /* the section's name ("general" for kind 0) */
} conf_section_t;

/* One whole configuration. */
typedef struct dynconf3_t {
  time_t activated_at; /* when it became current; 0 before */
  dc3_values_t *values; /* the general values */
  dc3_sectionmap_t *sections[CONF_SECTION_COUNT]; /* name -> section, order of first mention; [0] unused */
  /* Parse cursor, meaningful only while the object is being filled. */
  conf_section_t *current_section; /* null: general keys */
  char *current_section_name;
  const dc3_namemap_t *name_map;
  /* Holders (the current slot and each reading thread count as one); see
   * dynconf3_acquire. */
  int refs;
} dynconf3_t;

/* Passed to per-value visitors. */
typedef struct conf_value_info_t {
  conf_name_t name;
  const conf_entry_t *entry;
  void *arg;
} conf_value_info_t;

/* The argument section visitors get during dynconf3_foreach_section_type. */
typedef struct dynconf3_foreach_section_type_t {
  conf_section_no_t section_no;
  void *arg;
} dynconf3_foreach_section_type_t;

typedef void (*dynconf3_func_foreach_section_t)(const char *name, conf_section_t *section, void *arg);
typedef void (*dynconf3_func_foreach_value_t)(conf_value_t *value, conf_value_info_t *info);

/*
 * The process environment as the server received it; its "ZAV" entries are
 * read once per process by the first load.  Null (the default): no
 * environment overrides.  The daemon fills it at start (directly or with
 * dynconf3_set_environment) before the first dynconf3_new.
 */
extern char **zav_envp;
void dynconf3_set_environment(char **envp);

/* ---- Life cycle ---- */

/*
 * Once, at process start before any load: locks, key table (built-in rows
 * and every table registered with dynconf3_register_keys), expressions.
 * 0, or -1 when an expression does not compile.  A second call without
 * dynconf3_destroy in between does nothing.
 */
int dynconf3_init(void);

/*
 * At exit: frees the key table, retires the current configuration (freed
 * now, or by its last holder) and forgets the environment cache, so that a
 * later dynconf3_init starts afresh.  Registered key tables stay registered.
 */
void dynconf3_destroy(void);

/*
 * Adds `count` key table rows of a module.  Each row's number must be above
 * 0 and below 4096; a number already in use must belong to the same kind
 * with the same type (an alias), and a name already registered for the kind
 * must keep its number.  Returns 0, or -1 (nothing of this call registered,
 * reason logged) on a conflict.  The rows are kept (the caller's array must
 * stay valid) and re-applied by every later dynconf3_init.  Register before
 * loading configurations that use the keys.
 */
int dynconf3_register_keys(const conf_keydef_t *rows, int count);

/*
 * A new configuration loaded from the environment and "server.cfg" in the
 * base directory, checked for mandatory keys; null when loading failed.
 * The caller owns it until it passes it to dynconf3_use or dynconf3_discard.
 */
dynconf3_t *dynconf3_new(void);

/*
 * Reads one more file (relative names are taken under the base directory)
 * into `conf`, starting at the general keys.  With `missing_ok` a missing
 * file gives 0.  0 on success, else the failing result (-1 for a file that
 * cannot be opened, or the rejected line's result); lines before a rejected
 * line stay stored.  This is how the database export is merged: its values
 * come after those already held, so they count only for keys without one.
 */
int dynconf3_parsefile(dynconf3_t *conf, const char *configfile, int missing_ok);

/*
 * Checks the mandatory keys of every section (own values only); each miss
 * is logged.  0, or -1 when any is missing.  dynconf3_new calls it; a caller
 * that merges further files may call it again.
 */
int dynconf3_verify_mandatory_options(const dynconf3_t *conf);

/*
 * Makes `conf` current (null: none), stamping its activated_at.  The
 * previous current configuration is retired: freed now, or by the last
 * holder's dynconf3_release.
 */
void dynconf3_use(dynconf3_t *conf);

/* Frees a configuration that was never made current. */
void dynconf3_discard(dynconf3_t *conf);

/* activated_at of the current configuration; 0 when there is none. */
time_t dynconf3_activated_at(void);

/*
 * Holds the current configuration (null when none) so that it and every
 * section and URL reference in it stay valid across a swap; release it with
 * dynconf3_release.  Holds are cheap but should be short-lived: a retired
 * configuration lives as long as it is held.
 */
dynconf3_t *dynconf3_acquire(void);
void dynconf3_release(dynconf3_t *conf);

/*
 * The configuration lock, for callers of dynconf3_find_section_locked that
 * walk the current configuration themselves.  Recursive.
 */
void dynconf3_lock(void);
void dynconf3_unlock(void);

/* ---- General keys (conf null: the current configuration) ---- */

/* The integer of the key's first value, else default_value. */
long dynconf3_get_long_value(const dynconf3_t *conf, conf_name_t name, long default_value);

/* float_value of the key's first value, else default_value. */
double dynconf3_get_float_value(const dynconf3_t *conf, conf_name_t name, double default_value);

/*
 * Nothing when vp is null.  Otherwise *vp is emptied (or a new empty buffer
 * is created into it) and the first value's text appended: the caller always
 * ends up owning a buffer, empty when the key has no value.
 */
void dynconf3_get_string_value(const dynconf3_t *conf, conf_name_t name, vbuf_t **vp);

/*
 * The first value's URL reference (owned by the configuration: take a
 * version with refcounter_get while the configuration is held); null for a
 * null conf or no value.
 */
refcounter_t *dynconf3_get_url_value(const dynconf3_t *conf, conf_name_t name);

/*
 * Appends every value of the key, in order, to dest as new objects of the
 * type the caller asks for: CONF_TYPE_ADDRESS a url_t (url_free), a text
 * that does not parse is left out; CONF_TYPE_STRING a vbuf_t copy
 * (vbuf_destroy); any other type nothing.  dest owns what is appended.
 * Nothing for a null conf.
 */
void dynconf3_append_pbuf(const dynconf3_t *conf, conf_name_t name, conf_type_t type, pbuf_t *dest);

/* ---- Section keys (no lock: sections belong to the object the caller holds) ---- */

/*
 * The integer of the first value found in the section, else in its INHERIT
 * ancestors (CONNECTOR sections only), else default_value.  *found (when
 * given) is 1 when a value was found, else 0.  A null section gives the
 * default.
 */
long dynconf3_section_get_long_value(const conf_section_t *section, conf_name_t name, long default_value);
long dynconf3_section_get_long_value_or_empty(const conf_section_t *section, conf_name_t name,
                                              long default_value, int *found);
/* The section's own first value only. */
long dynconf3_section_get_long_value_without_inheritance(const conf_section_t *section, conf_name_t name,
                                                         long default_value);

/*
 * *vp, when not null, is emptied first; the text of the first value found
 * (section, then ancestors) is appended, creating the buffer into *vp only
 * then; with no value a null *vp stays null.  The caller owns *vp.
 */
void dynconf3_section_get_string_value(const conf_section_t *section, conf_name_t name, vbuf_t **vp);
void dynconf3_section_get_string_value_or_empty(const conf_section_t *section, conf_name_t name, vbuf_t **vp,
                                                int *found);

/*
 * A new string (oqa_free) of the value's text when it is not empty (read
 * through *bufp, which the caller owns as for the getter above), else a copy
 * of default_value when that is not empty, else null.
 */
char *dynconf3_section_get_string_value_or(const conf_section_t *section, conf_name_t name,
                                           const vbuf_t *default_value, vbuf_t **bufp);

/* The URL reference of the first value found (section, then ancestors). */
refcounter_t *dynconf3_section_get_url_value(const conf_section_t *section, conf_name_t name);

/*
 * As dynconf3_append_pbuf, with the values of the farthest ancestor first,
 * then of each nearer one, then the section's own.
 */
void dynconf3_section_append_pbuf(const conf_section_t *section, conf_name_t name, conf_type_t type,
                                  pbuf_t *dest);

/* ---- Walks and look-ups ---- */

/* The section of that kind and name (case-sensitive), or null.  The first
 * takes the lock; the second is for a caller that holds it or owns conf. */
conf_section_t *dynconf3_find_section(dynconf3_t *conf, conf_section_no_t section_no, const char *name);
conf_section_t *dynconf3_find_section_locked(dynconf3_t *conf, conf_section_no_t section_no, const char *name);

/*
 * Calls func(name, section, arg) for each section of the kind in order of
 * first mention, holding the lock for the walk.  Kind 0 calls func once with
 * "general" and a temporary section whose values are the general values
 * (valid during the call only).  Nothing for a null conf or func.
 */
void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no, dynconf3_func_foreach_section_t func,
                              void *arg);

/*
 * For kinds 0 to 7 in turn walks the current configuration as
 * dynconf3_foreach_section does, passing a dynconf3_foreach_section_type_t
 * (kind, arg) as the visitor's argument.  Nothing without a current
 * configuration or func.
 */
void dynconf3_foreach_section_type(dynconf3_func_foreach_section_t func, void *arg);

/*
 * For every key number with values in the section, ascending, and every
 * value of it in order: func(value, info).  Inherited values are not
 * visited.  Values must not be changed.
 */
void dynconf3_section_foreach_value(const conf_section_t *section, dynconf3_func_foreach_value_t func, void *arg);

/* The key name stored in the table entry (the second name of an alias); null
 * for an unregistered number. */
const char *dynconf3_get_keyname(conf_name_t name);

/* The table entry of a key number, or null. */
const conf_entry_t *dynconf3_get_entry(conf_name_t name);

#ifdef __cplusplus
}
#endif

#endif
