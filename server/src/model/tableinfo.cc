// Column descriptions of the SQL log tables.
#include "model/tableinfo.h"

#include <strings.h>

#include <iterator>

namespace {

// The entry with key 0 must stay last: tableinfo_findcol stops there, so a column placed after it
// would never be found. The id is 64 bits wide here, while kFilterLogCols gives the same key
// ZRP_TYPE_INT, so a column's type has to be looked up in its own table.
constexpr zrp_colinfo_t kConnectorLogCols[] = {
    {ZRP_KEY_ACLENTRYWHOID, ZRP_TYPE_INT},   {ZRP_KEY_ACLENTRYWHEREID, ZRP_TYPE_INT},
    {ZRP_KEY_CONNECTOR, ZRP_TYPE_STRING},    {ZRP_KEY_DELTIME, ZRP_TYPE_INT},
    {ZRP_KEY_DESTADDR, ZRP_TYPE_STRING},     {ZRP_KEY_DESTADDRTON, ZRP_TYPE_INT},
    {ZRP_KEY_DESTADDRNPI, ZRP_TYPE_INT},     {ZRP_KEY_ENDMSECS, ZRP_TYPE_INT},
    {ZRP_KEY_ENDSECS, ZRP_TYPE_INT},         {ZRP_KEY_ID, ZRP_TYPE_INT64},
    {ZRP_KEY_IMSI, ZRP_TYPE_STRING},         {ZRP_KEY_INSTANCE, ZRP_TYPE_INT},
    {ZRP_KEY_MESSAGELEN, ZRP_TYPE_INT},      {ZRP_KEY_MESSAGEIDIN, ZRP_TYPE_STRING},
    {ZRP_KEY_MSGTYPE, ZRP_TYPE_INT},         {ZRP_KEY_ORIGID, ZRP_TYPE_INT64},
    {ZRP_KEY_PDUSEQ, ZRP_TYPE_INT},          {ZRP_KEY_PDUSEQMAX, ZRP_TYPE_INT},
    {ZRP_KEY_QPRIORITY, ZRP_TYPE_INT},       {ZRP_KEY_REASON, ZRP_TYPE_STRING},
    {ZRP_KEY_REMOTEIP, ZRP_TYPE_STRING},     {ZRP_KEY_RETCODE, ZRP_TYPE_INT},
    {ZRP_KEY_SCTS, ZRP_TYPE_TIME},           {ZRP_KEY_SENDERTS, ZRP_TYPE_INT},
    {ZRP_KEY_SMSCID, ZRP_TYPE_STRING},       {ZRP_KEY_SMSCOP, ZRP_TYPE_INT},
    {ZRP_KEY_SOURCEADDR, ZRP_TYPE_STRING},   {ZRP_KEY_SOURCEADDRTON, ZRP_TYPE_INT},
    {ZRP_KEY_SOURCEADDRNPI, ZRP_TYPE_INT},   {ZRP_KEY_STARTMSECS, ZRP_TYPE_INT},
    {ZRP_KEY_STARTSECS, ZRP_TYPE_INT},       {ZRP_KEY_USERNAME, ZRP_TYPE_STRING},
    {ZRP_KEY_VLR, ZRP_TYPE_STRING},          {0, ZRP_TYPE_NONE},
};

constexpr zrp_colinfo_t kFilterLogCols[] = {
    {ZRP_KEY_ACLENTRYWHOID, ZRP_TYPE_INT},   {ZRP_KEY_ACLENTRYWHEREID, ZRP_TYPE_INT},
    {ZRP_KEY_CHARCODE, ZRP_TYPE_INT},        {ZRP_KEY_CONNECTOR, ZRP_TYPE_STRING},
    {ZRP_KEY_DESTADDR, ZRP_TYPE_STRING},     {ZRP_KEY_DLR, ZRP_TYPE_INT},
    {ZRP_KEY_ID, ZRP_TYPE_INT},              {ZRP_KEY_IMSI, ZRP_TYPE_STRING},
    {ZRP_KEY_INSTANCE, ZRP_TYPE_INT},        {ZRP_KEY_MESSAGELEN, ZRP_TYPE_INT},
    {ZRP_KEY_MSGTYPE, ZRP_TYPE_INT},         {ZRP_KEY_QPRIORITY, ZRP_TYPE_INT},
    {ZRP_KEY_REASON, ZRP_TYPE_STRING},       {ZRP_KEY_REMOTEIP, ZRP_TYPE_STRING},
    {ZRP_KEY_RETCODE, ZRP_TYPE_INT},         {ZRP_KEY_SENDERTS, ZRP_TYPE_INT},
    {ZRP_KEY_SCTS, ZRP_TYPE_TIME},           {ZRP_KEY_SMSCOP, ZRP_TYPE_INT},
    {ZRP_KEY_SOURCEADDR, ZRP_TYPE_STRING},   {ZRP_KEY_STARTMSECS, ZRP_TYPE_INT},
    {ZRP_KEY_STARTSECS, ZRP_TYPE_INT},       {ZRP_KEY_STATUS, ZRP_TYPE_INT},
    {ZRP_KEY_USERNAME, ZRP_TYPE_STRING},     {ZRP_KEY_VLR, ZRP_TYPE_STRING},
    {0, ZRP_TYPE_NONE},
};

// The sums are the columns plus the end entry, so adding or removing a column means changing the
// number here too. Only the count is checked, not that the end entry comes last.
static_assert(std::size(kConnectorLogCols) == 33 + 1);
static_assert(std::size(kFilterLogCols) == 24 + 1);

constexpr tableinfo_t kTables[] = {
    {"CONNECTORLOG", "logid", kConnectorLogCols},
    {"FILTERLOG", "logid", kFilterLogCols},
};

}  // namespace

extern "C" {

// Compares the whole name, so "filterlog" finds the second table while "FILTER" finds none.
const tableinfo_t *tableinfo_find(const char *name) {
    if (name == nullptr) return nullptr;
    // Iterating by reference matters: the address returned is that of the entry in kTables, which
    // lives as long as the program, not that of a loop copy.
    for (const auto &t : kTables) {
        if (strcasecmp(t.name, name) == 0) return &t;
    }
    return nullptr;
}

// Key 0 is turned away because it marks the end of a list and is no column. ZRP_KEY_PDUSEQ, for
// example, is found in CONNECTORLOG but gives null for FILTERLOG.
const zrp_colinfo_t *tableinfo_findcol(const tableinfo_t *ti, int key) {
    if (ti == nullptr || key == 0) return nullptr;
    for (const zrp_colinfo_t *c = ti->dbcols; c->key != 0; c++) {
        if (c->key == key) return c;
    }
    return nullptr;
}

}  // extern "C"
