#include "mongo/commands.h"

#include <unordered_map>

#include "core/text.h"

namespace qv::mongo {

namespace {

constexpr const char* kNames[] = {
    "aggregate", "count", "distinct", "group", "mapreduce", "geonear", "geosearch", "geowalk",
    "delete", "eval", "findandmodify", "getlasterror", "getpreverror", "insert",
    "parallelcollectionscan", "reseterror", "update", "plancachelistfilters",
    "plancachesetfilter", "plancacheclearfilters", "plancachelistqueryshapes",
    "plancachelistplans", "plancacheclear", "logout", "authenticate", "copydbgetnonce",
    "getnonce", "authschemaupgrade", "createuser", "updateuser", "dropuser",
    "dropallusersfromdatabase", "grantrolestouser", "revokerolesfromuser", "usersinfo",
    "createrole", "updaterole", "droprole", "dropallrolesfromdatabase", "grantprivilegestorole",
    "revokeprivilegesfromrole", "grantrolestorole", "revokerolesfromrole", "rolesinfo",
    "invalidateusercache", "replsetfreeze", "replsetgetstatus", "replsetinitiate",
    "replsetmaintenance", "replsetreconfig", "replsetstepdown", "replsetsyncfrom", "resync",
    "applyops", "ismaster", "replsetgetconfig", "flushrouterconfig", "addshard",
    "cleanuporphaned", "checkshardingindex", "enablesharding", "listshards", "removeshard",
    "getshardmap", "getshardversion", "mergechunks", "setshardversion", "shardcollection",
    "shardingstate", "unsetsharding", "split", "splitchunk", "splitvector", "mediankey",
    "movechunk", "moveprimary", "isdbgrid", "renamecollection", "copydb", "dropdatabase",
    "listcollections", "drop", "create", "clone", "clonecollection", "clonecollectionascapped",
    "converttocapped", "filemd5", "createindexes", "listindexes", "dropindexes", "fsync", "clean",
    "connpoolsync", "connectionstatus", "compact", "collmod", "reindex", "setparameter",
    "getparameter", "repairdatabase", "repaircursor", "touch", "shutdown", "logrotate", "explain",
    "listdatabases", "dbhash", "driveroidtest", "listcommands", "availablequeryoptions",
    "buildinfo", "collstats", "connpoolstats", "shardconnpoolstats", "dbstats", "cursorinfo",
    "datasize", "diaglogging", "getcmdlineopts", "netstat", "ping", "profile", "validate", "top",
    "indexstats", "whatsmyuri", "getlog", "hostinfo", "serverstatus", "features", "isself",
    "handshake", "recvchunkabort", "recvchunkcommit", "recvchunkstart", "recvchunkstatus",
    "replsetfresh", "mapreduce.shardedfinish", "transfermods", "replsetheartbeat",
    "replsetgetrbid", "migrateclone", "replsetelect", "writebacksqueued", "writebacklisten",
    "testdistlockwithskew", "testdistlockwithsynccluster", "captrunc", "emptycapped",
    "godinsert", "hashbsonelement", "journallatencytest", "sleep", "replsettest", "forceerror",
    "skewclockcommand", "configurefailpoint", "logapplicationmessage", "replsetupdateposition",
    "appendoplognote",
    // The commands of servers since 3.2: the query and cursor commands,
    // the handshake, SCRAM, sessions and transactions.
    "find", "getmore", "killcursors", "hello", "saslstart", "saslcontinue", "endsessions",
    "startsession", "refreshsessions", "killsessions", "killallsessions", "committransaction",
    "aborttransaction", "currentop", "killop", "bulkwrite", "listsearchindexes",
    "createsearchindexes", "dropsearchindex", "updatesearchindex", "getdefaultrwconcern",
    "setdefaultrwconcern", "setfeaturecompatibilityversion", "dropconnections"};

constexpr const char* kWithCollection[] = {
    "aggregate", "count", "distinct", "mapreduce", "geonear", "geosearch", "delete",
    "findandmodify", "insert", "parallelcollectionscan", "update", "plancachelistfilters",
    "plancachesetfilter", "plancacheclearfilters", "plancachelistqueryshapes",
    "plancachelistplans", "plancacheclear", "cleanuporphaned", "mergechunks", "shardcollection",
    "split", "movechunk", "renamecollection", "drop", "create", "clonecollection",
    "clonecollectionascapped", "converttocapped", "createindexes", "listindexes", "dropindexes",
    "compact", "collmod", "reindex", "touch", "collstats", "datasize", "indexstats", "find",
    "killcursors", "listsearchindexes", "createsearchindexes", "dropsearchindex",
    "updatesearchindex"};

const std::unordered_map<std::string, MethodDesc>& Table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, MethodDesc>();
    for (const char* n : kNames) (*t)[n] = MethodDesc{};
    for (const char* n : kWithCollection) (*t)[n].hasCollection = true;
    (*t)["delete"].troublesomeField = "deletes";
    (*t)["findandmodify"].troublesomeField = "update";
    (*t)["insert"].troublesomeField = "documents";
    (*t)["update"].troublesomeField = "updates";
    (*t)["bulkwrite"].troublesomeField = "ops";
    (*t)["authenticate"].argsExtractor = argsExtractor_authenticate;
    (*t)["replsetgetstatus"].ignoreWarnings = true;
    return t;
  }();
  return *table;
}

}  // namespace

const MethodDesc* LookupCommand(std::string_view lowerName) {
  const auto& t = Table();
  thread_local std::string key;  // reused: a lookup allocates nothing
  key.assign(lowerName);
  auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

size_t CommandCount() { return Table().size(); }

std::pair<std::string, bool> argsExtractor_authenticate(const bson::D& doc) {
  auto m = bson::Map(doc);
  auto it = m.find("user");
  if (it == m.end()) return {"user not found", false};
  if (auto s = it->second.As<std::string>()) return {TrimSpace(*s), true};
  return {"user unexpected type", false};
}

}  // namespace qv::mongo
