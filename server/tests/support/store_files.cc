// Raw access to the stores' files.
#include "support/store_files.h"

#include "store/ldb.h"
#include "store/tcdriver.h"

namespace zavtest {

// Copies the value into a vbuf, the form ldb_update_record2 takes. Lengths are passed explicitly,
// so neither key nor value is cut at a zero byte here.
bool ldb_put_raw(const std::string &name, const std::string &key, const std::string &value) {
    leveldb_t *db = ldb_open(name.c_str());
    if (db == nullptr) return false;
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, value.data(), static_cast<int>(value.size()));
    bool ok = ldb_update_record2(db, key.data(), static_cast<int>(key.size()), &v) == 0;
    vbuf_freeptr(&v);
    ldb_close(db);
    return ok;
}

int ldb_count(const std::string &name) {
    leveldb_t *db = ldb_open(name.c_str());
    // With no callback given, the return value of the walk serves as the count.
    int n = ldb_foreach(db, nullptr, nullptr);
    ldb_close(db);
    return n;
}

bool tc_put_raw(const std::string &name, const std::string &key, const std::string &value) {
    TCHDB *db = nullptr;
    if (tc_init(name.c_str(), &db, 0) != 0) return false;
    // tchdbput replaces the value of a key that already exists. The file is closed whether or not
    // the put succeeds.
    bool ok = tchdbput(db, key.data(), static_cast<int>(key.size()), value.data(),
                       static_cast<int>(value.size()));
    tc_close(db);
    return ok;
}

}  // namespace zavtest
