// The configuration store: key table, typed values, the "server.cfg"
// reader, sections with INHERIT chains and environment overrides.
#include "model/dynconf3.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/config_reader.h"
#include "base/charset.h"
#include "base/log.h"
#include "base/ssl.h"
#include "base/url.h"
#include "base/xtime.h"
#include "model/zrpoption.h"

// ---- containers private to the store ----------------------------------------

// Values by key number: `slot` maps a key number to 1 + its index in
// `lists` (0: no value), so that a section pays two bytes per key number
// rather than a whole list.  Each list holds the values in arrival order.
struct dc3_values {
  std::vector<uint16_t> slot;
  std::vector<std::vector<conf_value_t *>> lists;

  std::vector<conf_value_t *> *find(conf_name_t key) {
    if (key <= 0 || static_cast<size_t>(key) >= slot.size() || slot[key] == 0) return nullptr;
    return &lists[slot[key] - 1];
  }
  const std::vector<conf_value_t *> *find(conf_name_t key) const {
    return const_cast<dc3_values *>(this)->find(key);
  }
  std::vector<conf_value_t *> &make(conf_name_t key) {
    if (slot.size() <= static_cast<size_t>(key)) slot.resize(static_cast<size_t>(key) + 1, 0);
    if (slot[key] == 0) {
      lists.emplace_back();
      slot[key] = static_cast<uint16_t>(lists.size());
    }
    return lists[slot[key] - 1];
  }
};

// Sections of one kind: by name, and in order of first mention.
struct dc3_sectionmap {
  std::vector<conf_section_t *> order;
  std::unordered_map<std::string, conf_section_t *> by_name;
};

// Key name to key number for one section kind.
struct dc3_namemap {
  std::unordered_map<std::string, conf_name_t> names;
};

extern "C" {
char **zav_envp = nullptr;
}

namespace {

constexpr int kNameLimit = 4096;  // key numbers are below this
constexpr const char *kMask = "***";
constexpr int kStatusUnknown = 11;

// The line expression: comment | closer | opener | key line with a comment |
// key line.  In the value before a comment the spelling ".*[^\s]" matches
// exactly what ".*[^\s]+" would (the value ends at the last non-blank before
// the last blank-"#" run) without quadratic backtracking on long lines.
constexpr const char *kLineExpression =
    R"((?:^#.*)|(>(?:\s+#.*)?)|(?:([A-Z]+)\s+([^\s]+)\s+<(?:\s+#.*)?)|)"
    R"((?:(?:([^=]+)(?:=(.*[^\s]))?)?(?:\s+#.*))|(?:(?:([^=]+)(?:=(.*))?)?))";

// "ZAV_" kind "_" name "__" key "=" value | "ZAV_" key "=" value.
constexpr const char *kEnvExpression = R"((ZAV_([^_]+)_(.+)__([^=]+)=(.*))|(ZAV_([^=]+)=(.*)))";

struct Module {
  // Guards the key table, every parse (reader, cursor), section walks and
  // the swap of `current`.  Recursive: walk callbacks may look things up.
  std::recursive_mutex lock;
  // Guards `current` for the getters; taken after `lock`, never before it.
  std::shared_mutex current_lock;
  // Guards the environment cache; taken after `lock`.
  std::mutex env_lock;

  bool initialized = false;
  std::atomic<conf_entry_t *> entries[kNameLimit] = {};
  std::vector<conf_entry_t *> replaced_entries;  // freed at destroy: readers may still hold them
  dc3_namemap name_maps[CONF_SECTION_COUNT];
  std::vector<std::pair<const conf_keydef_t *, int>> extensions;

  dynconf3_t *current = nullptr;
  // Moves on with every dynconf3_use (under current_lock, held for
  // writing).  Readers of the current configuration compare it with the
  // generation of the reference they keep (see Snapshot below).  It is
  // written once per swap and read by every getter, so it has a cache line
  // to itself: no other write may take the line away from the readers.
  struct alignas(64) Generation {
    std::atomic<uint64_t> value{1};
  } generation;

  config_reader_t reader = {};
  pcre2_code *matcher = nullptr;
  pcre2_code *env_matcher = nullptr;
  // Kept between matches (PCRE2 keeps its backtracking frames in them);
  // used under `lock`.
  pcre2_match_data *match_data = nullptr;
  pcre2_match_data *env_match_data = nullptr;

  bool env_loaded = false;
  std::vector<std::string> env_lines;
};

// Never destroyed: threads that outlive main's exit path may still read.
Module &mod() {
  static Module *m = new Module;
  return *m;
}

// ---- small helpers ------------------------------------------------------------

const char *text_of(const vbuf_t *v) { return v != nullptr && v->ptr != nullptr ? v->ptr : ""; }

bool kind_ok(int kind) { return kind >= 0 && kind < CONF_SECTION_COUNT; }

bool type_ok(int type) { return type >= CONF_TYPE_ADDRESS && type <= CONF_TYPE_NPI; }

bool importance_ok(int importance) { return importance >= CONF_MANDATORY && importance <= CONF_UNUSED; }

// "user:password@" in an address becomes "user:***@", for every
// alternative of a "|" list, with or without a scheme.
std::string mask_address(const char *text) {
  vbuf_owner masked;
  url_append_masked_text(&masked, text, -1);
  std::string out(text_of(&masked), vbuf_length(&masked));
  return out;
}

// A value as it may appear in a log line: secret keys lose their value,
// addresses and URLs their passwords.
std::string shown_value(const char *keyname, conf_type_t type, const char *value) {
  if (value == nullptr) return std::string();
  if (config_reader_is_secret_key(keyname, -1)) return kMask;
  if (type == CONF_TYPE_ADDRESS) return mask_address(value);
  vbuf_owner masked;
  config_reader_mask_line(&masked, value, -1, 0);
  std::string out(text_of(&masked), vbuf_length(&masked));
  return out;
}

// strtol base 0 over the whole text; the empty text is 0.  The long
// extremes are refused as overflow.
bool parse_long(const char *text, long *out) {
  if (*text == '\0') {
    *out = 0;
    return true;
  }
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 0);
  if (v == LONG_MIN || v == LONG_MAX || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

// The text after the last "_" reads entirely as an integer (empty counts).
bool repeat_suffix(const char *suffix) {
  if (*suffix == '\0') return true;
  char *end = nullptr;
  (void)std::strtol(suffix, &end, 0);
  return end != suffix && *end == '\0';
}

void dc3_url_free(void *p) { url_free(static_cast<url_t *>(p)); }

void conf_value_free(conf_value_t *v) {
  if (v == nullptr) return;
  vbuf_destroy(v->string_value);
  if (v->url_value != nullptr) refcounter_free(v->url_value);
  oqa_free(v);
}

void conf_entry_free(conf_entry_t *e) {
  if (e == nullptr) return;
  vbuf_freeptr(&e->name);
  oqa_free(e);
}

dc3_values *values_create() { return new (std::nothrow) dc3_values; }

void values_free(dc3_values *values) {
  if (values == nullptr) return;
  for (auto &list : values->lists) {
    for (conf_value_t *v : list) conf_value_free(v);
  }
  delete values;
}

const std::vector<conf_value_t *> *values_of(const dc3_values *values, conf_name_t name) {
  if (values == nullptr) return nullptr;
  const auto *list = values->find(name);
  return list == nullptr || list->empty() ? nullptr : list;
}

const conf_value_t *first_value(const dc3_values *values, conf_name_t name) {
  const auto *list = values_of(values, name);
  return list == nullptr ? nullptr : list->front();
}

conf_entry_t *entry_at(conf_name_t name) {
  if (name <= 0 || name >= kNameLimit) return nullptr;
  return mod().entries[name].load(std::memory_order_acquire);
}

void section_free(conf_section_t *s) {
  if (s == nullptr) return;
  values_free(s->values);
  oqa_free(s->name);
  oqa_free(s);
}

void dynconf3_free(dynconf3_t *conf) {
  if (conf == nullptr) return;
  values_free(conf->values);
  for (dc3_sectionmap *map : conf->sections) {
    if (map == nullptr) continue;
    for (conf_section_t *s : map->order) section_free(s);
    delete map;
  }
  oqa_free(conf->current_section_name);
  oqa_free(conf);
}

dynconf3_t *dc3_alloc() {
  auto *conf = static_cast<dynconf3_t *>(oqa_calloc(1, sizeof(dynconf3_t)));
  if (conf == nullptr) return nullptr;
  conf->values = values_create();
  bool ok = conf->values != nullptr;
  for (int k = 1; k < CONF_SECTION_COUNT && ok; k++) {
    conf->sections[k] = new (std::nothrow) dc3_sectionmap;
    ok = conf->sections[k] != nullptr;
  }
  if (!ok) {
    dynconf3_free(conf);
    return nullptr;
  }
  conf->name_map = &mod().name_maps[CONF_SECTION_GENERAL];
  return conf;
}

void reset_cursor(dynconf3_t *conf) {
  conf->current_section = nullptr;
  oqa_free(conf->current_section_name);
  conf->current_section_name = nullptr;
  conf->name_map = &mod().name_maps[CONF_SECTION_GENERAL];
}

// ---- key table ----------------------------------------------------------------

// Called with `lock` held and rows already checked.
void dc3_add_entry(conf_section_no_t section_no, const char *name, conf_name_t key, conf_type_t type,
                   conf_importance_t importance) {
  Module &m = mod();
  auto *e = static_cast<conf_entry_t *>(oqa_calloc(1, sizeof(conf_entry_t)));
  if (e == nullptr) return;
  e->type = type;
  e->importance = importance;
  vbuf_init0(&e->name);
  vbuf_append(&e->name, name);
  conf_entry_t *old = m.entries[key].exchange(e, std::memory_order_acq_rel);
  // The table is read without a lock: once the store is up, a replaced
  // entry (the first name of an alias) may still be in a reader's hands.
  if (old != nullptr && m.initialized) {
    m.replaced_entries.push_back(old);
  } else {
    conf_entry_free(old);
  }
  m.name_maps[section_no].names[name] = key;
}

void dc3_add_rows(const conf_keydef_t *rows, int count) {
  for (int i = 0; i < count; i++) {
    dc3_add_entry(rows[i].section_no, rows[i].name, rows[i].key, rows[i].type, rows[i].importance);
  }
}

void dc3_init_tables() {
  Module &m = mod();
  std::lock_guard<std::recursive_mutex> g(m.lock);
  dc3_add_rows(confkeys_table, confkeys_count);
  for (const auto &ext : m.extensions) dc3_add_rows(ext.first, ext.second);
}

// Checks rows against the built-in table, the registered tables and each
// other.  Called with `lock` held.
bool dc3_rows_fit(const conf_keydef_t *rows, int count) {
  Module &m = mod();
  struct Known {
    int kind;
    conf_type_t type;
  };
  std::unordered_map<int, Known> numbers;
  std::unordered_map<std::string, conf_name_t> names[CONF_SECTION_COUNT];
  auto add_known = [&](const conf_keydef_t &r) {
    numbers.emplace(r.key, Known{r.section_no, r.type});
    names[r.section_no].emplace(r.name, r.key);
  };
  for (int i = 0; i < confkeys_count; i++) add_known(confkeys_table[i]);
  for (const auto &ext : m.extensions) {
    for (int i = 0; i < ext.second; i++) add_known(ext.first[i]);
  }
  for (int i = 0; i < count; i++) {
    const conf_keydef_t &r = rows[i];
    if (r.name == nullptr || r.name[0] == '\0' || r.key <= 0 || r.key >= kNameLimit || !kind_ok(r.section_no) ||
        !type_ok(r.type) || !importance_ok(r.importance)) {
      xlog(XLOG_ERROR, "%s: invalid key table row %d (`%s', key %d)\n", "dynconf3_register_keys", i,
           r.name != nullptr ? r.name : "", r.key);
      return false;
    }
    auto num = numbers.find(r.key);
    if (num != numbers.end() && (num->second.kind != r.section_no || num->second.type != r.type)) {
      xlog(XLOG_ERROR, "%s: key %d of `%s' is already registered with another kind or type\n",
           "dynconf3_register_keys", r.key, r.name);
      return false;
    }
    auto nm = names[r.section_no].find(r.name);
    if (nm != names[r.section_no].end() && nm->second != r.key) {
      xlog(XLOG_ERROR, "%s: keyword `%s' is already registered as key %d\n", "dynconf3_register_keys", r.name,
           nm->second);
      return false;
    }
    add_known(r);
  }
  return true;
}

// ---- storing one value ------------------------------------------------------

// Converts and checks `value` (null: the line had no "=") by the entry's type
// and appends it to the cursor's target.  0, or -1 when the value is refused.
int conf_entry_set(dynconf3_t *conf, const conf_entry_t *entry, const char *keyname, conf_name_t key,
                   const char *value, int from_env) {
  static const char *const fn = "conf_entry_set";
  dc3_values *target = conf->current_section != nullptr ? conf->current_section->values : conf->values;

  const auto *existing = target->find(key);
  if (existing != nullptr && !existing->empty() && (existing->front()->flags & CONF_VALUE_FROM_ENV) && !from_env) {
    xlog(XLOG_DEBUG, "%s: Option `%s' already set from the environment\n", fn, keyname);
    return 0;
  }

  conf_type_t type = entry->type;
  if (value == nullptr && type != CONF_TYPE_BOOLEAN && type != CONF_TYPE_OPTIONAL_STRING) {
    xlog(XLOG_WARNING, "%s: option `%s' cannot be empty\n", fn, keyname);
    return -1;
  }

  long lv = 0;
  double fv = 0.0;
  std::string text;           // the stored text, for the types that keep one
  bool keeps_text = false;
  refcounter_t *url = nullptr;

  switch (type) {
    case CONF_TYPE_ADDRESS: {
      keeps_text = true;
      text = value;
      url_t *u = url_create(value);
      if (u == nullptr) {
        xlog(XLOG_ERROR, "%s: option `%s' has invalid address `%s'\n", fn, keyname,
             mask_address(value).c_str());
      }
      url = refcounter_create(u, dc3_url_free);
      if (url == nullptr) {
        url_free(u);
        return -1;
      }
      break;
    }
    case CONF_TYPE_BOOLEAN:
      lv = value != nullptr && std::strcmp(value, "0") == 0 ? 0 : 1;
      break;
    case CONF_TYPE_CHARCODE: {
      int cc = charcode_parse(value);
      if (cc < 0) {
        xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, keyname, value);
        cc = 0;
      }
      lv = cc;
      break;
    }
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_OPTIONAL_STRING:
    case CONF_TYPE_STRING:
    case CONF_TYPE_CONNECTOR_NAME:
      keeps_text = true;
      text = value != nullptr ? value : "";
      break;
    case CONF_TYPE_DIRECTORY_NAME:
    case CONF_TYPE_FILE_NAME: {
      keeps_text = true;
      text = value[0] == '/' ? std::string(value) : std::string(zavdir_get()) + "/" + value;
      // A path made only of slashes keeps its root.
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      if (type == CONF_TYPE_FILE_NAME) {
        // A directory opens for reading too, but cannot be read as a file.
        int err = 0;
        int fd = open(text.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0) {
          err = errno;
        } else if (fstat(fd, &st) != 0) {
          err = errno;
        } else if (S_ISDIR(st.st_mode)) {
          err = EISDIR;
        }
        if (fd >= 0) close(fd);
        if (err != 0) {
          xlog(XLOG_ERROR, "%s: option `%s' refers to file `%s', which cannot be opened (errno=%d)\n", fn,
               keyname, text.c_str(), err);
          return -1;
        }
      }
      break;
    }
    case CONF_TYPE_FLOAT: {
      keeps_text = true;
      text = value;
      errno = 0;
      fv = std::strtod(value, nullptr);
      if (errno != 0) {
        xlog(XLOG_WARNING, "%s: option `%s' has invalid decimal value `%s'\n", fn, keyname, value);
        return -1;
      }
      break;
    }
    case CONF_TYPE_INTEGER:
    case CONF_TYPE_NON_NEGATIVE_INTEGER:
    case CONF_TYPE_NON_ZERO_INTEGER:
    case CONF_TYPE_TON:
    case CONF_TYPE_NPI:
      if (!parse_long(value, &lv)) {
        xlog(XLOG_WARNING, "%s: option `%s' has invalid integer value `%s'\n", fn, keyname, value);
        return -1;
      }
      if ((type == CONF_TYPE_NON_NEGATIVE_INTEGER && lv < 0) || (type == CONF_TYPE_NON_ZERO_INTEGER && lv == 0)) {
        xlog(XLOG_ERROR, "%s: option `%s' has invalid integer value `%s'\n", fn, keyname, value);
        return -1;
      }
      if ((type == CONF_TYPE_TON || type == CONF_TYPE_NPI) && (lv < 0 || lv > 255)) {
        xlog(XLOG_ERROR, "%s: option `%s' has invalid integer value `%s' (parsed as %ld)\n", fn, keyname, value,
             lv);
        return -1;
      }
      break;
    case CONF_TYPE_LOGLEVEL:
      lv = getloglevelfromstr(value);
      break;
    case CONF_TYPE_PORT: {
      char *end = nullptr;
      long port = std::strtol(value, &end, 0);
      if (value[0] != '\0' && end != value && *end == '\0') {
        lv = port;
        break;
      }
      struct servent se;
      struct servent *found = nullptr;
      char buf[1024];
      if (value[0] != '\0' && getservbyname_r(value, "tcp", &se, buf, sizeof(buf), &found) == 0 &&
          found != nullptr) {
        lv = ntohs(static_cast<uint16_t>(found->s_port));
        break;
      }
      xlog(XLOG_WARNING, "%s: option `%s' has unrecognized port `%s'\n", fn, keyname, value);
      return -1;
    }
    case CONF_TYPE_SSL_VERSION:
      lv = ssl_version_by_name(value);
      if (lv == 0) {
        xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, keyname, value);
        return -1;
      }
      break;
    case CONF_TYPE_STATUS:
      lv = zrp_getstatus(value);
      if (lv < 1) {
        xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, keyname, value);
        lv = kStatusUnknown;
      }
      break;
  }

  auto *v = static_cast<conf_value_t *>(oqa_calloc(1, sizeof(conf_value_t)));
  if (v == nullptr) {
    if (url != nullptr) refcounter_free(url);
    return -1;
  }
  v->flags = from_env ? CONF_VALUE_FROM_ENV : 0;
  v->long_value = lv;
  v->float_value = fv;
  v->url_value = url;
  if (keeps_text) {
    v->string_value = vbuf_createbuf2(text.data(), static_cast<int>(text.size()));
    if (v->string_value == nullptr) {
      conf_value_free(v);
      return -1;
    }
  }
  try {
    target->make(key).push_back(v);
  } catch (const std::exception &) {
    conf_value_free(v);
    throw;
  }
  return 0;
}

// ---- reading lines -------------------------------------------------------------

conf_name_t dc3_get_name(const dc3_namemap *map, const char *keyname) {
  if (map == nullptr) return CONF_NO_NAME;
  auto it = map->names.find(keyname);
  if (it != map->names.end()) return it->second;
  const char *us = std::strrchr(keyname, '_');
  if (us == nullptr || !repeat_suffix(us + 1)) return CONF_NO_NAME;
  it = map->names.find(std::string(keyname, static_cast<size_t>(us - keyname)));
  return it != map->names.end() ? it->second : CONF_NO_NAME;
}

int dc3_add_value(dynconf3_t *conf, const char *keyname, const char *value, int from_env) {
  static const char *const fn = "dc3_add_value";
  conf_name_t key = dc3_get_name(conf->name_map, keyname);
  const conf_entry_t *entry = entry_at(key);
  if (entry == nullptr) {
    xlog(XLOG_INFO, "%s: unknown keyword `%s'\n", fn, keyname);
    return -1;
  }
  if (entry->importance == CONF_UNUSED) {
    xlog(XLOG_INFO, "%s: keyword `%s' is no longer used and can safely be removed from the configuration\n", fn,
         keyname);
    return 0;
  }
  xlog(XLOG_DEBUG2, "%s: set `%s' (key %d) to `%s'\n", fn, keyname, key,
       shown_value(keyname, entry->type, value).c_str());
  return conf_entry_set(conf, entry, keyname, key, value, from_env);
}

conf_section_t *dc3_find_or_create_section(dynconf3_t *conf, conf_section_no_t kind, const char *name) {
  dc3_sectionmap *map = conf->sections[kind];
  auto it = map->by_name.find(name);
  if (it != map->by_name.end()) return it->second;
  auto *s = static_cast<conf_section_t *>(oqa_calloc(1, sizeof(conf_section_t)));
  if (s == nullptr) return nullptr;
  s->conf = conf;
  s->section_no = kind;
  s->values = values_create();
  s->name = xstrdup(name);
  if (s->values == nullptr || s->name == nullptr) {
    section_free(s);
    return nullptr;
  }
  map->by_name.emplace(name, s);
  map->order.push_back(s);
  return s;
}

int dc3_start_section(dynconf3_t *conf, const char *type, const char *name) {
  xlog(XLOG_DEBUG2, "%s: start section type `%s' named `%s'\n", "dc3_start_section", type, name);
  int kind = confkeys_section_by_word(type);
  if (kind < 0) return -1;
  conf_section_t *s = dc3_find_or_create_section(conf, static_cast<conf_section_no_t>(kind), name);
  if (s == nullptr) return -1;
  char *copy = xstrdup(name);
  if (copy == nullptr) return -1;
  oqa_free(conf->current_section_name);
  conf->current_section_name = copy;
  conf->current_section = s;
  conf->name_map = &mod().name_maps[kind];
  return 0;
}

int dc3_end_section(dynconf3_t *conf) {
  xlog(XLOG_DEBUG2, "%s: end current section\n", "dc3_end_section");
  reset_cursor(conf);
  return 0;
}

// Group `i` of the last match, or null when it did not take part.
const char *group(const std::string &subject, const PCRE2_SIZE *ov, int rc, int i, std::string *out) {
  if (i >= rc || ov[2 * i] == PCRE2_UNSET) return nullptr;
  out->assign(subject, ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  return out->c_str();
}

int dc3_read_line_impl(dynconf3_t *conf, const vbuf_t *line) {
  Module &m = mod();
  if (vbuf_length(line) == 0) return 0;
  std::string subject(text_of(line), vbuf_length(line));
  int rc = pcre2_match(m.matcher, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_ANCHORED, m.match_data, nullptr);
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
    // Never skip a line the expression could not decide on.
    xlog(XLOG_ERROR, "%s: line could not be matched (pcre2 error %d)\n", "dc3_read_line", rc);
    return -1;
  }
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(m.match_data);
  std::string a, b;
  switch (rc) {
    case 2:
      return dc3_end_section(conf);
    case 4:
      return dc3_start_section(conf, group(subject, ov, rc, 2, &a), group(subject, ov, rc, 3, &b));
    case 5:
    case 6:
      return dc3_add_value(conf, group(subject, ov, rc, 4, &a), group(subject, ov, rc, 5, &b), 0);
    case 7:
    case 8:
      return dc3_add_value(conf, group(subject, ov, rc, 6, &a), group(subject, ov, rc, 7, &b), 0);
    default:
      return 0;
  }
}

int dc3_read_line(void *arg, vbuf_t *line, int /*row*/) {
  try {
    return dc3_read_line_impl(static_cast<dynconf3_t *>(arg), line);
  } catch (const std::exception &) {
    xlog(XLOG_ERROR, "%s: out of memory\n", "dc3_read_line");
    return -1;
  }
}

// ---- environment -------------------------------------------------------------

void dc3_load_env_entry(dynconf3_t *conf, const std::string &entry) {
  Module &m = mod();
  int rc = pcre2_match(m.env_matcher, reinterpret_cast<PCRE2_SPTR>(entry.data()), entry.size(), 0,
                       PCRE2_ANCHORED, m.env_match_data, nullptr);
  if (rc < 0) return;  // not an override (ZAVDIR, ZAVLOGDIR ...)
  // The groups are copied out before anything that could match again runs.
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(m.env_match_data);
  std::string kind, name, key, value;
  if (rc == 6) {
    group(entry, ov, rc, 2, &kind);
    group(entry, ov, rc, 3, &name);
    group(entry, ov, rc, 4, &key);
    group(entry, ov, rc, 5, &value);
    // Variable names cannot hold "-".
    std::string dashed;
    for (size_t i = 0; i < name.size();) {
      if (name.compare(i, 6, "_DASH_") == 0) {
        dashed += '-';
        i += 6;
      } else {
        dashed += name[i++];
      }
    }
    name.swap(dashed);
    if (dc3_start_section(conf, kind.c_str(), name.c_str()) == 0) {
      dc3_add_value(conf, key.c_str(), value.c_str(), 1);
    }
  } else if (rc == 9) {
    group(entry, ov, rc, 7, &key);
    group(entry, ov, rc, 8, &value);
    dc3_end_section(conf);
    dc3_add_value(conf, key.c_str(), value.c_str(), 1);
  } else {
    size_t eq = entry.find('=');
    std::string shown = eq == std::string::npos
                            ? entry
                            : entry.substr(0, eq + 1) + shown_value(entry.substr(0, eq).c_str(), CONF_TYPE_STRING,
                                                                    entry.c_str() + eq + 1);
    xlog(XLOG_INFO, "%s: match returned unexpected value %d for env: `%s'\n", "dc3_load_env_entry", rc,
         shown.c_str());
  }
}

void dc3_load_environment(dynconf3_t *conf) {
  Module &m = mod();
  std::lock_guard<std::mutex> g(m.env_lock);
  if (!m.env_loaded) {
    char **envp = zav_envp;
    if (envp == nullptr) return;
    for (char **e = envp; *e != nullptr; e++) {
      if (std::strncmp(*e, "ZAV", 3) == 0) m.env_lines.emplace_back(*e);
    }
    m.env_loaded = true;
  }
  for (const std::string &entry : m.env_lines) dc3_load_env_entry(conf, entry);
}

// ---- inheritance ---------------------------------------------------------------

// The sections visited by one getter walk, to stop at an INHERIT loop.
class Visited {
 public:
  explicit Visited(const conf_section_t *first) { push(first); }
  bool contains(const conf_section_t *s) const {
    for (int i = 0; i < n_; i++) {
      if (inline_[i] == s) return true;
    }
    return std::find(more_.begin(), more_.end(), s) != more_.end();
  }
  void push(const conf_section_t *s) {
    if (n_ < kInline) {
      inline_[n_++] = s;
    } else {
      more_.push_back(s);
    }
  }

 private:
  static constexpr int kInline = 16;
  const conf_section_t *inline_[kInline] = {};
  int n_ = 0;
  std::vector<const conf_section_t *> more_;
};

const conf_section_t *section_get_parent(const conf_section_t *s, Visited *visited) {
  if (s == nullptr || s->section_no != CONF_SECTION_CONNECTOR || s->conf == nullptr) return nullptr;
  const conf_value_t *inherit = first_value(s->values, CONF_CONNECTOR_INHERIT);
  if (inherit == nullptr || inherit->string_value == nullptr) return nullptr;
  const char *parent_name = text_of(inherit->string_value);
  const dc3_sectionmap *map = s->conf->sections[CONF_SECTION_CONNECTOR];
  auto it = map->by_name.find(parent_name);
  if (it == map->by_name.end()) return nullptr;
  conf_section_t *parent = it->second;
  if (visited->contains(parent)) {
    std::atomic_ref<uint32_t> flags(parent->flags);
    if ((flags.fetch_or(CONF_SECTION_LOOP_REPORTED) & CONF_SECTION_LOOP_REPORTED) == 0) {
      xlog(XLOG_ERROR, "%s: INHERIT loop detected for connector `%s'\n", "section_get_parent", parent_name);
    }
    return nullptr;
  }
  visited->push(parent);
  return parent;
}

// The first value found in the section or its ancestors; null also when
// memory for the walk runs out.
const conf_value_t *section_find_value(const conf_section_t *section, conf_name_t name) {
  if (section == nullptr) return nullptr;
  try {
    Visited visited(section);
    for (const conf_section_t *s = section; s != nullptr; s = section_get_parent(s, &visited)) {
      const conf_value_t *v = first_value(s->values, name);
      if (v != nullptr) return v;
    }
  } catch (const std::exception &) {
  }
  return nullptr;
}

void dc3_append_values_to_pbuf(const std::vector<conf_value_t *> *list, conf_type_t type, pbuf_t *dest) {
  if (list == nullptr || dest == nullptr) return;
  for (const conf_value_t *v : *list) {
    if (v->string_value == nullptr) continue;
    if (type == CONF_TYPE_ADDRESS) {
      url_t *u = url_create(text_of(v->string_value));
      if (u != nullptr) pbuf_append(dest, u);
    } else if (type == CONF_TYPE_STRING) {
      vbuf_t *copy = vbuf_createbuf2(v->string_value->ptr, vbuf_length(v->string_value));
      if (copy != nullptr) pbuf_append(dest, copy);
    }
  }
}

void release_locked(dynconf3_t *conf) {
  std::atomic_ref<int> refs(conf->refs);
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) dynconf3_free(conf);
}

// ---- per-thread snapshot of the current configuration ---------------------------
//
// Every connector thread reads settings of the current configuration all the
// time.  Taking the shared lock for each read writes the lock's cache line,
// which then bounces between all the reading cores.  Instead each thread
// keeps a held reference (a holder in the sense of dynconf3_acquire) to the
// configuration that was current when it last looked, with that
// configuration's generation.  A read compares the generation with the
// store's (a load of a line that only a swap writes) and, while they agree,
// reads through its reference without any lock.  After a swap the next read
// takes the new configuration and lets the old one go, so a retired
// configuration lives until every thread that read it has read again or
// ended: the retire rule that dynconf3_acquire already follows.

constexpr uint64_t kNoSnapshot = 0;                   // below every generation
constexpr uint64_t kThreadEnding = ~uint64_t{0};      // above every generation

struct Snapshot {
  uint64_t generation = kNoSnapshot;
  dynconf3_t *conf = nullptr;
};

// Trivially destructible, so reaching it costs no initialisation check.
thread_local Snapshot tls_snapshot;

// Gives the thread's reference back when the thread ends.  Armed by the
// first refresh; a read after it has run (from another thread-exit
// destructor) goes to the lock instead of taking a reference nobody would
// give back.
struct SnapshotRelease {
  bool armed = false;
  ~SnapshotRelease() {
    Snapshot &s = tls_snapshot;
    dynconf3_t *conf = s.conf;
    s.conf = nullptr;
    s.generation = kThreadEnding;
    if (conf != nullptr) release_locked(conf);
  }
};
thread_local SnapshotRelease tls_snapshot_release;

// Takes the current configuration into the thread's snapshot.  False when
// the thread is ending.
__attribute__((noinline)) bool snapshot_refresh(Module &m, Snapshot &s) {
  if (s.generation == kThreadEnding) return false;
  tls_snapshot_release.armed = true;
  dynconf3_t *old = s.conf;
  {
    std::shared_lock<std::shared_mutex> r(m.current_lock);
    s.conf = m.current;
    if (s.conf != nullptr) std::atomic_ref<int>(s.conf->refs).fetch_add(1, std::memory_order_acq_rel);
    s.generation = m.generation.value.load(std::memory_order_relaxed);
  }
  if (old != nullptr) release_locked(old);
  return true;
}

// read(conf) on the current configuration (null when there is none).
template <typename Read>
auto with_current(Read read) -> decltype(read(nullptr)) {
  Module &m = mod();
  Snapshot &s = tls_snapshot;
  if (s.generation == m.generation.value.load(std::memory_order_acquire) || snapshot_refresh(m, s)) {
    return read(s.conf);
  }
  std::shared_lock<std::shared_mutex> r(m.current_lock);
  return read(m.current);
}

// A number of the key's first value in the given configuration, or in the
// current one when conf is null.
template <typename T>
T general_number(const dynconf3_t *conf, conf_name_t name, T conf_value_t::*field, T default_value) {
  auto read = [&](const dynconf3_t *c) {
    const conf_value_t *v = c != nullptr ? first_value(c->values, name) : nullptr;
    return v != nullptr ? v->*field : default_value;
  };
  return conf != nullptr ? read(conf) : with_current(read);
}

}  // namespace

extern "C" {

void dynconf3_set_environment(char **envp) { zav_envp = envp; }

// ---- life cycle -------------------------------------------------------------

int dynconf3_init(void) {
  Module &m = mod();
  std::lock_guard<std::recursive_mutex> g(m.lock);
  if (m.initialized) return 0;
  int err = 0;
  PCRE2_SIZE off = 0;
  m.matcher = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kLineExpression), PCRE2_ZERO_TERMINATED, 0, &err, &off,
                            nullptr);
  m.env_matcher = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kEnvExpression), PCRE2_ZERO_TERMINATED, 0, &err,
                                &off, nullptr);
  if (m.matcher != nullptr) m.match_data = pcre2_match_data_create_from_pattern(m.matcher, nullptr);
  if (m.env_matcher != nullptr) m.env_match_data = pcre2_match_data_create_from_pattern(m.env_matcher, nullptr);
  if (m.match_data == nullptr || m.env_match_data == nullptr) {
    xlog(XLOG_CRITICAL, "%s: configuration expressions do not compile (error %d at %ld)\n", "dynconf3_init", err,
         static_cast<long>(off));
    pcre2_match_data_free(m.match_data);
    pcre2_match_data_free(m.env_match_data);
    pcre2_code_free(m.matcher);
    pcre2_code_free(m.env_matcher);
    m.match_data = m.env_match_data = nullptr;
    m.matcher = m.env_matcher = nullptr;
    return -1;
  }
  config_reader_init_with_row(&m.reader, dc3_read_line, CONFIG_READER_KEEP_HASH);
  try {
    dc3_init_tables();
  } catch (const std::exception &) {
    xlog(XLOG_CRITICAL, "%s: out of memory\n", "dynconf3_init");
    return -1;
  }
  m.initialized = true;
  return 0;
}

void dynconf3_destroy(void) {
  Module &m = mod();
  {
    std::lock_guard<std::recursive_mutex> g(m.lock);
    dynconf3_use(nullptr);  // drops the current configuration's reference
    for (auto &slot : m.entries) conf_entry_free(slot.exchange(nullptr));
    for (conf_entry_t *e : m.replaced_entries) conf_entry_free(e);
    m.replaced_entries.clear();
    for (auto &map : m.name_maps) map.names.clear();
    pcre2_match_data_free(m.match_data);
    pcre2_match_data_free(m.env_match_data);
    pcre2_code_free(m.matcher);
    pcre2_code_free(m.env_matcher);
    m.match_data = m.env_match_data = nullptr;
    m.matcher = m.env_matcher = nullptr;
    m.initialized = false;
  }
  std::lock_guard<std::mutex> g(m.env_lock);
  m.env_lines.clear();
  m.env_loaded = false;
}

int dynconf3_register_keys(const conf_keydef_t *rows, int count) {
  if (rows == nullptr || count <= 0) return -1;
  Module &m = mod();
  std::lock_guard<std::recursive_mutex> g(m.lock);
  try {
    for (const auto &ext : m.extensions) {
      if (ext.first == rows && ext.second == count) return 0;
    }
    if (!dc3_rows_fit(rows, count)) return -1;
    m.extensions.emplace_back(rows, count);
    if (m.initialized) dc3_add_rows(rows, count);
  } catch (const std::exception &) {
    xlog(XLOG_ERROR, "%s: out of memory\n", "dynconf3_register_keys");
    return -1;
  }
  return 0;
}

dynconf3_t *dynconf3_new(void) {
  Module &m = mod();
  std::lock_guard<std::recursive_mutex> g(m.lock);
  if (!m.initialized) {
    xlog(XLOG_ERROR, "%s: the configuration store is not initialised\n", "dynconf3_new");
    return nullptr;
  }
  dynconf3_t *conf = dc3_alloc();
  if (conf == nullptr) return nullptr;
  int rc;
  try {
    dc3_load_environment(conf);
    reset_cursor(conf);
    m.reader.flags &= ~CONFIG_READER_MISSING_OK;
    rc = config_reader_read(&m.reader, "server.cfg", conf);
    if (rc == 0) rc = dynconf3_verify_mandatory_options(conf);
  } catch (const std::exception &) {
    xlog(XLOG_ERROR, "%s: out of memory\n", "dynconf3_new");
    rc = -1;
  }
  if (rc != 0) {
    dynconf3_free(conf);
    return nullptr;
  }
  return conf;
}

int dynconf3_parsefile(dynconf3_t *conf, const char *configfile, int missing_ok) {
  if (conf == nullptr) return -1;
  Module &m = mod();
  std::lock_guard<std::recursive_mutex> g(m.lock);
  if (!m.initialized) return -1;
  // Each file starts at the general keys: a section left open at the end of
  // the previous source must not swallow this file's general keys.
  reset_cursor(conf);
  if (missing_ok) {
    m.reader.flags |= CONFIG_READER_MISSING_OK;
  } else {
    m.reader.flags &= ~CONFIG_READER_MISSING_OK;
  }
  int rc = config_reader_read(&m.reader, configfile, conf);
  m.reader.flags &= ~CONFIG_READER_MISSING_OK;
  return rc;
}

int dynconf3_verify_mandatory_options(const dynconf3_t *conf) {
  if (conf == nullptr) return -1;
  Module &m = mod();
  std::lock_guard<std::recursive_mutex> g(m.lock);
  int rc = 0;
  try {
    for (int kind = 1; kind < CONF_SECTION_COUNT; kind++) {
      std::vector<std::pair<conf_name_t, std::string>> mandatory;
      for (const auto &[name, key] : m.name_maps[kind].names) {
        const conf_entry_t *e = entry_at(key);
        if (e != nullptr && e->importance == CONF_MANDATORY) mandatory.emplace_back(key, name);
      }
      std::sort(mandatory.begin(), mandatory.end());
      for (const conf_section_t *s : conf->sections[kind]->order) {
        for (const auto &[key, name] : mandatory) {
          if (first_value(s->values, key) != nullptr) continue;
          xlog(XLOG_INFO, "%s: section `%s' is missing the mandatory option `%s'\n",
               "dynconf3_verify_mandatory_options", s->name, name.c_str());
          rc = -1;
        }
      }
    }
  } catch (const std::exception &) {
    return -1;
  }
  return rc;
}

void dynconf3_use(dynconf3_t *conf) {
  Module &m = mod();
  std::lock_guard<std::recursive_mutex> g(m.lock);
  dynconf3_t *old;
  {
    std::unique_lock<std::shared_mutex> w(m.current_lock);
    old = m.current;
    m.current = conf;
    if (conf != nullptr) {
      conf->activated_at = xgetsecs2("dynconf3_use");
      if (conf != old) std::atomic_ref<int>(conf->refs).fetch_add(1, std::memory_order_acq_rel);
    }
    m.generation.value.fetch_add(1, std::memory_order_release);
  }
  if (old != nullptr && old != conf) release_locked(old);
}

void dynconf3_discard(dynconf3_t *conf) { dynconf3_free(conf); }

time_t dynconf3_activated_at(void) {
  Module &m = mod();
  std::shared_lock<std::shared_mutex> r(m.current_lock);
  return m.current != nullptr ? m.current->activated_at : 0;
}

dynconf3_t *dynconf3_acquire(void) {
  Module &m = mod();
  std::shared_lock<std::shared_mutex> r(m.current_lock);
  dynconf3_t *c = m.current;
  if (c != nullptr) std::atomic_ref<int>(c->refs).fetch_add(1, std::memory_order_acq_rel);
  return c;
}

void dynconf3_release(dynconf3_t *conf) {
  if (conf != nullptr) release_locked(conf);
}

void dynconf3_lock(void) { mod().lock.lock(); }

void dynconf3_unlock(void) { mod().lock.unlock(); }

// ---- general keys ------------------------------------------------------------

long dynconf3_get_long_value(const dynconf3_t *conf, conf_name_t name, long default_value) {
  return general_number(conf, name, &conf_value_t::long_value, default_value);
}

double dynconf3_get_float_value(const dynconf3_t *conf, conf_name_t name, double default_value) {
  return general_number(conf, name, &conf_value_t::float_value, default_value);
}

void dynconf3_get_string_value(const dynconf3_t *conf, conf_name_t name, vbuf_t **vp) {
  if (vp == nullptr) return;
  if (*vp == nullptr) {
    *vp = vbuf_create(0, 0);
    if (*vp == nullptr) return;
  } else {
    vbuf_init(*vp);
  }
  vbuf_t *out = *vp;
  auto read = [&](const dynconf3_t *c) {
    const conf_value_t *v = c != nullptr ? first_value(c->values, name) : nullptr;
    if (v != nullptr && v->string_value != nullptr) vbuf_appendbuf(out, v->string_value);
  };
  if (conf != nullptr) {
    read(conf);
  } else {
    with_current(read);
  }
}

refcounter_t *dynconf3_get_url_value(const dynconf3_t *conf, conf_name_t name) {
  if (conf == nullptr) return nullptr;
  std::shared_lock<std::shared_mutex> r(mod().current_lock);
  const conf_value_t *v = first_value(conf->values, name);
  return v != nullptr ? v->url_value : nullptr;
}

void dynconf3_append_pbuf(const dynconf3_t *conf, conf_name_t name, conf_type_t type, pbuf_t *dest) {
  if (conf == nullptr) return;
  std::shared_lock<std::shared_mutex> r(mod().current_lock);
  dc3_append_values_to_pbuf(values_of(conf->values, name), type, dest);
}

// ---- section keys -----------------------------------------------------------

long dynconf3_section_get_long_value_or_empty(const conf_section_t *section, conf_name_t name, long default_value,
                                              int *found) {
  const conf_value_t *v = section_find_value(section, name);
  if (found != nullptr) *found = v != nullptr ? 1 : 0;
  return v != nullptr ? v->long_value : default_value;
}

long dynconf3_section_get_long_value(const conf_section_t *section, conf_name_t name, long default_value) {
  return dynconf3_section_get_long_value_or_empty(section, name, default_value, nullptr);
}

long dynconf3_section_get_long_value_without_inheritance(const conf_section_t *section, conf_name_t name,
                                                         long default_value) {
  if (section == nullptr) return default_value;
  const conf_value_t *v = first_value(section->values, name);
  return v != nullptr ? v->long_value : default_value;
}

void dynconf3_section_get_string_value_or_empty(const conf_section_t *section, conf_name_t name, vbuf_t **vp,
                                                int *found) {
  if (found != nullptr) *found = 0;
  if (vp == nullptr) return;
  if (*vp != nullptr) vbuf_init(*vp);
  const conf_value_t *v = section_find_value(section, name);
  if (v == nullptr) return;
  if (found != nullptr) *found = 1;
  if (*vp == nullptr) {
    *vp = vbuf_create(0, 0);
    if (*vp == nullptr) return;
  }
  if (v->string_value != nullptr) vbuf_appendbuf(*vp, v->string_value);
}

void dynconf3_section_get_string_value(const conf_section_t *section, conf_name_t name, vbuf_t **vp) {
  dynconf3_section_get_string_value_or_empty(section, name, vp, nullptr);
}

char *dynconf3_section_get_string_value_or(const conf_section_t *section, conf_name_t name,
                                           const vbuf_t *default_value, vbuf_t **bufp) {
  vbuf_t *local = nullptr;
  vbuf_t **use = bufp != nullptr ? bufp : &local;
  dynconf3_section_get_string_value(section, name, use);
  char *out = nullptr;
  if (*use != nullptr && vbuf_length(*use) > 0) {
    out = xstrndup((*use)->ptr, static_cast<size_t>(vbuf_length(*use)));
  } else if (default_value != nullptr && vbuf_length(default_value) > 0) {
    out = xstrndup(default_value->ptr, static_cast<size_t>(vbuf_length(default_value)));
  }
  vbuf_destroy(local);
  return out;
}

refcounter_t *dynconf3_section_get_url_value(const conf_section_t *section, conf_name_t name) {
  const conf_value_t *v = section_find_value(section, name);
  return v != nullptr ? v->url_value : nullptr;
}

void dynconf3_section_append_pbuf(const conf_section_t *section, conf_name_t name, conf_type_t type,
                                  pbuf_t *dest) {
  if (section == nullptr || dest == nullptr) return;
  try {
    std::vector<const conf_section_t *> chain;
    Visited visited(section);
    for (const conf_section_t *s = section; s != nullptr; s = section_get_parent(s, &visited)) chain.push_back(s);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      dc3_append_values_to_pbuf(values_of((*it)->values, name), type, dest);
    }
  } catch (const std::exception &) {
    xlog(XLOG_ERROR, "%s: out of memory\n", "dynconf3_section_append_pbuf");
  }
}

// ---- walks and look-ups -------------------------------------------------------

conf_section_t *dynconf3_find_section_locked(dynconf3_t *conf, conf_section_no_t section_no, const char *name) {
  if (conf == nullptr || name == nullptr || section_no <= CONF_SECTION_GENERAL || section_no >= CONF_SECTION_COUNT) {
    return nullptr;
  }
  const dc3_sectionmap *map = conf->sections[section_no];
  try {
    auto it = map->by_name.find(name);
    return it != map->by_name.end() ? it->second : nullptr;
  } catch (const std::exception &) {
    return nullptr;
  }
}

conf_section_t *dynconf3_find_section(dynconf3_t *conf, conf_section_no_t section_no, const char *name) {
  std::lock_guard<std::recursive_mutex> g(mod().lock);
  return dynconf3_find_section_locked(conf, section_no, name);
}

void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no, dynconf3_func_foreach_section_t func,
                              void *arg) {
  if (conf == nullptr || func == nullptr || !kind_ok(section_no)) return;
  std::lock_guard<std::recursive_mutex> g(mod().lock);
  if (section_no == CONF_SECTION_GENERAL) {
    char general[] = "general";
    conf_section_t tmp = {0, conf, CONF_SECTION_GENERAL, conf->values, general};
    func(general, &tmp, arg);
    return;
  }
  for (conf_section_t *s : conf->sections[section_no]->order) func(s->name, s, arg);
}

void dynconf3_foreach_section_type(dynconf3_func_foreach_section_t func, void *arg) {
  if (func == nullptr) return;
  Module &m = mod();
  std::lock_guard<std::recursive_mutex> g(m.lock);
  dynconf3_t *c;
  {
    std::shared_lock<std::shared_mutex> r(m.current_lock);
    c = m.current;
  }
  if (c == nullptr) return;
  for (int kind = 0; kind < CONF_SECTION_COUNT; kind++) {
    dynconf3_foreach_section_type_t typearg = {static_cast<conf_section_no_t>(kind), arg};
    dynconf3_foreach_section(c, static_cast<conf_section_no_t>(kind), func, &typearg);
  }
}

void dynconf3_section_foreach_value(const conf_section_t *section, dynconf3_func_foreach_value_t func, void *arg) {
  if (section == nullptr || func == nullptr || section->values == nullptr) return;
  const dc3_values *values = section->values;
  for (size_t key = 1; key < values->slot.size(); key++) {
    const auto *list = values->find(static_cast<conf_name_t>(key));
    if (list == nullptr) continue;
    for (conf_value_t *v : *list) {
      conf_value_info_t info = {static_cast<conf_name_t>(key), entry_at(static_cast<conf_name_t>(key)), arg};
      func(v, &info);
    }
  }
}

const char *dynconf3_get_keyname(conf_name_t name) {
  const conf_entry_t *e = entry_at(name);
  return e != nullptr ? text_of(&e->name) : nullptr;
}

const conf_entry_t *dynconf3_get_entry(conf_name_t name) { return entry_at(name); }

}  // extern "C"
