// Configuration reader: "server.cfg" and environment overrides built from
// the input, then every section walked through the getters (INHERIT chains
// included).  Each input line starts with a selector byte that picks a line
// head from a small vocabulary, so that most lines reach the value checks
// instead of stopping at an unknown key.
//
// The reader reports refused lines on standard error; that is silenced
// during the load unless DYNCONF3_FUZZ_VERBOSE is set (set it to see a
// sanitizer report that happens inside the load).
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/pbuf.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "base/xtime.h"
#include "fuzz_support.h"
#include "model/dynconf3.h"

namespace {

const char *const kHeads[] = {
    "CONNECTOR a <",     "CONNECTOR b <",   "CONNECTOR c <",      "DB d <",        "CONNECTORGROUP g <",
    ">",                 "# ",              "INHERIT=",           "KEEPALIVE=",    "DEFAULT_DESTADDRTON=",
    "ADDRESS=",          "TWINSITE_PEER=",  "DLR_DELAY=",         "SHMKEY=",       "DLR_EXPIRES_STATUS=",
    "SSL_MIN_PROTO=",    "LOGLEVEL=",       "DEFAULT_CHARCODE_TEXT=", "EBE_SOCKET_DIR=", "ROUTING=",
    "CONNECTOR_",        "TYPE=",           "PORT=",              "NOTIFY=",       "USERNAME",
    "ZAV_",              "ZAV_CONNECTOR_a__", "ZAV_CONNECTOR_x_DASH_y__", "ZAV_DB_d__", "",
};
constexpr int kHeadCount = sizeof(kHeads) / sizeof(kHeads[0]);

std::string g_dir;

void walk_section(const char *, conf_section_t *section, void *) {
  static const conf_name_t keys[] = {CONF_CONNECTOR_KEEPALIVE, CONF_CONNECTOR_INHERIT, CONF_CONNECTOR_ADDRESS,
                                     CONF_CONNECTOR_NOTIFY, CONF_CONNECTOR_DEFAULT_DESTADDRTON};
  for (conf_name_t key : keys) {
    int found = 0;
    (void)dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(section, key, &v);
    vbuf_destroy(v);
    (void)dynconf3_section_get_url_value(section, key);
  }
  pbuf_t *list = pbuf_create(4, 0, [](void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); });
  dynconf3_section_append_pbuf(section, CONF_CONNECTOR_NOTIFY, CONF_TYPE_STRING, list);
  pbuf_free(list);
  pbuf_t *urls = pbuf_create(4, 0, [](void *p) { url_free(static_cast<url_t *>(p)); });
  dynconf3_section_append_pbuf(section, CONF_CONNECTOR_ADDRESS, CONF_TYPE_ADDRESS, urls);
  pbuf_free(urls);
  dynconf3_section_foreach_value(section, [](conf_value_t *, conf_value_info_t *) {}, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_dir.empty()) {
    g_dir = fuzz::scratch_dir("dynconf3-fuzz");
    if (g_dir.empty()) return 0;
    zavdir = xstrdup(g_dir.c_str());
    FILE *routes = std::fopen((g_dir + "/routes").c_str(), "w");
    if (routes != nullptr) std::fclose(routes);
  }
  std::string file;
  std::vector<std::string> env;
  // Restarting the store is the dearest part of a run: only one input in
  // eight carries its "ZAV_" lines as environment, the others as file lines.
  bool with_env = size > 0 && data[0] % 8 == 0;
  size_t i = 0;
  while (i < size) {
    const char *head = kHeads[data[i] % kHeadCount];
    size_t end = i + 1;
    while (end < size && data[end] >= 0x10) end++;  // any control byte ends a line
    std::string rest(reinterpret_cast<const char *>(data) + i + 1, end - i - 1);
    std::string line = std::string(head) + rest;
    if (with_env && line.compare(0, 4, "ZAV_") == 0) {
      env.push_back(line);
    } else {
      file += line + "\n";
    }
    i = end + 1;
  }
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  FILE *fp = std::fopen((g_dir + "/server.cfg").c_str(), "w");
  if (fp == nullptr) return 0;
  std::fwrite(file.data(), 1, file.size(), fp);
  std::fclose(fp);

  dynconf3_t *conf = nullptr;
  {
    fuzz::QuietStderr quiet("DYNCONF3_FUZZ_VERBOSE");
    // The environment is read once per start of the store: restart it only
    // for inputs that carry overrides.
    if (!env.empty()) {
      dynconf3_destroy();
      zav_envp = envp.data();
    }
    dynconf3_init();
    conf = dynconf3_new();
  }
  if (conf != nullptr) {
    dynconf3_use(conf);
    for (int kind = 0; kind < CONF_SECTION_COUNT; kind++) {
      dynconf3_foreach_section(conf, static_cast<conf_section_no_t>(kind), walk_section, nullptr);
    }
    (void)dynconf3_get_long_value(nullptr, CONF_SHMKEY, 0);
    dynconf3_use(nullptr);
  }
  if (!env.empty()) {
    dynconf3_destroy();
    zav_envp = nullptr;
  }
  return 0;
}
