// Fuzz harness for the import of "zav.xml": any bytes as the file, read
// into real stores (LevelDB in a scratch spool, an address-translation
// pool "p", connectors "smsc1" and "smsc2" for keyword-session targets).
// Every record kind, every field and the refusals (document types,
// entities, deep nesting, broken XML, hex that is not hex) are reached;
// the import must give one of its three results.
//
// The stores keep what an input imported, so they are opened afresh in a
// new spool every few hundred inputs: the runs stay fast and the spool
// small.  A failing input is replayed alone (on fresh stores) to show it.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/avl_kelvo.h"
#include "base/list.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/xtime.h"
#include "fuzz_support.h"
#include "model/dynconf3.h"
#include "store/dlr.h"
#include "store/dlr_db.h"
#include "store/kwsession.h"
#include "store/kwsession_db.h"
#include "store/ldb.h"
#include "store/persist_xml.h"
#include "store/qe_db.h"
#include "store/sat.h"
#include "store/sat_db.h"
#include "store/storage.h"

namespace {

constexpr int kInputsPerSpool = 500;

struct Conn {
    const char *name;
};
Conn smsc1{"smsc1"}, smsc2{"smsc2"};

const char *conn_name(const connector_t *c) { return reinterpret_cast<const Conn *>(c)->name; }

const storage_routing_t kRouting = {
    conn_name,
    [](const connectorgroup_t *) { return ""; },
    [](routetarget_t *t, const char *name, const char *) {
        for (Conn *c : {&smsc1, &smsc2}) {
            if (strcmp(c->name, name) == 0) return pbuf_append(t->outs, reinterpret_cast<connector_t *>(c));
        }
        return 0;
    },
};

// Imported messages would go to their queues: they are read and let go.
int queues_insert(QE *qe) {
    int len = 0;
    (void)qe_option_get2(qe, ZRP_KEY_MESSAGE, &len);
    fuzz::check(len >= 0);
    qe_free0(qe);
    return 1;
}

int load_one(QE *qe, const char *, void *) {
    qe_free0(qe);
    return 0;
}

class Stores {
public:
    Stores() {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        dynconf3_init();
        storage_set_routing(&kRouting);
        orphans_ = list_create2(LISTTYPE_LL, nullptr, reinterpret_cast<list_destroy_func_t>(qe_free0), "orphans");
        qe_db_engine_t e{};
        e.connector_name = conn_name;
        e.connector_logcheck = [](void *, int) { return 1; };
        e.load_one = load_one;
        e.foreach_queued = [](qe_db_queued_func_t, void *) { return 0; };
        e.orphans = orphans_;
        qe_db_set_engine(&e);
        persist_engine_t pe{};
        pe.queues_loadfile = [](const char *, const char *, dirinfo_t *) { return 0; };
        pe.queues_insert = queues_insert;
        persist_set_engine(&pe);
        persistfiles = 1;
        persistdlrs = 1;
    }

    // The file to import, in the scratch directory.
    std::string file() const { return fuzz::scratch_dir("persist_xml") + "/zav.xml"; }

    // Fresh stores every kInputsPerSpool inputs.
    void ready() {
        if (open_ && ++inputs_ < kInputsPerSpool) return;
        if (open_) close();
        inputs_ = 0;
        const std::string base = fuzz::scratch_dir("persist_xml");
        spool_ = base + "/spool" + std::to_string(++generation_);
        mkdir(spool_.c_str(), 0700);
        oqa_free(zavdir);
        zavdir = xstrdup(base.c_str());
        ldb_set_spooldir(spool_.c_str());
        FILE *cfg = fopen((base + "/server.cfg").c_str(), "w");
        if (cfg == nullptr) abort();
        fputs("SATPOOL p <\nADDRESSRANGE=1000-1999\n>\n", cfg);
        fclose(cfg);
        conf_ = dynconf3_new();
        qe_db_setbackend(BACKEND_LEVELDB);
        dlr_db_setbackend(BACKEND_LEVELDB);
        sat_db_setbackend(BACKEND_LEVELDB);
        kwsession_db_setbackend(BACKEND_LEVELDB);
        bool ok = conf_ != nullptr && qe_db_init() == 0 && dlr_init() == 0 && dlr_import(1) == 0 &&
                  satpool_createall(conf_, 1) == 0 && sat_db_loadall() == 0 && kwsessions_init() == 0 &&
                  kwsessions_load() == 0;
        if (!ok) abort();
        open_ = true;
    }

private:
    void close() {
        kwsessions_shutdown();
        satpools_shutdown();
        satpools_free();
        dlr_shutdown();
        qe_db_shutdown();
        dynconf3_discard(conf_);
        conf_ = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(spool_, ec);
        open_ = false;
    }

    list_t *orphans_ = nullptr;
    dynconf3_t *conf_ = nullptr;
    std::string spool_;
    bool open_ = false;
    int inputs_ = 0;
    int generation_ = 0;
};

const bool kKeywords = (zrp_init_options(), true);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)kKeywords;
    static Stores stores;
    fuzz::QuietStderr quiet("PERSIST_XML_FUZZ_VERBOSE");
    stores.ready();
    const std::string path = stores.file();
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    const int rc = persist_importxml_file(path.c_str());
    fuzz::check(rc == 0 || rc == 1 || rc == -1);
    return 0;
}
