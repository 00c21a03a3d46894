#include "cloud_storages.h"

#include <stdexcept>

#include "storage_gcs.h"

namespace harness {

namespace {

std::string workdir_of(const std::string &store) {
    if (store == CloudStorages::cdr)
        return "cdr";
    if (store == CloudStorages::pcap)
        return "pcap";
    throw std::runtime_error("unknown test storage " + store);
}

} // namespace

CloudStorages::CloudStorages(const LocalDb &db) {
    gcs_endpoints ep{standin.url("/token"), standin.url("/o/oauth2/token"), standin.url(), standin.url(),
                     standin.ca_file()};
    gcs_set_endpoints(&ep);
    pg.exec(std::string("INSERT INTO zorv_cloud_storages (uuid, type) VALUES ('") + cdr + "', 'gcloud'), ('" + pcap +
            "', 'gcloud')");
    pg.exec(std::string("INSERT INTO zorv_cloud_gcloud_cfg (uuid, type, bucket, workdir, json_key) VALUES ('") + cdr +
                "', 'service', 'bucket-1', 'cdr', $1), ('" + pcap + "', 'service', 'bucket-1', 'pcap', $1)",
            {standin.json_key()});
    db.add_storage(cdr);
    db.add_storage(pcap);
}

CloudStorages::~CloudStorages() { gcs_set_endpoints(nullptr); }

std::string CloudStorages::object_name(const std::string &store, const std::string &path) {
    return workdir_of(store) + "/" + path;
}

void CloudStorages::put(const std::string &store, const std::string &path, const std::string &content) const {
    standin.put_object(object_name(store, path), content);
}

std::optional<std::string> CloudStorages::object(const std::string &store, const std::string &path) const {
    return standin.object(object_name(store, path));
}

std::vector<std::string> CloudStorages::objects(const std::string &store) const {
    /* The answer is a JSON array of names; test names hold no quotes or escapes. */
    std::string body = standin.ctl("GET", "/_ctl/objects");
    std::string prefix = workdir_of(store) + "/";
    std::vector<std::string> out;
    for (size_t at = body.find('"'); at != std::string::npos; at = body.find('"', at)) {
        size_t end = body.find('"', at + 1);
        if (end == std::string::npos)
            break;
        std::string name = body.substr(at + 1, end - at - 1);
        if (name.compare(0, prefix.size(), prefix) == 0)
            out.push_back(name.substr(prefix.size()));
        at = end + 1;
    }
    return out;
}

} // namespace harness
