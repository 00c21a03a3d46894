/*
 * The service's state between calls (contracts in service_state.h).
 */
#include "service_state.h"

#include <iterator>

#include "switch_pass.h"

SwitchType SwitchType::of(const SwitchPass &pass) { return {pass.swi()->uuid, pass.type()}; }

unsigned long ComparedMarks::drop(const SwitchPass &pass) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SwitchType k = SwitchType::of(pass);
    marked_.erase(k);
    return ++changes_[k];
}

void ComparedMarks::mark(const SwitchPass &pass, unsigned long since) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SwitchType k = SwitchType::of(pass);
    if (changes_[k] == since)
        marked_.insert(k);
}

bool ComparedMarks::take(const SwitchPass &pass) {
    std::lock_guard<std::mutex> lock(mutex_);
    return marked_.erase(SwitchType::of(pass)) > 0;
}

void LeftFiles::add(const std::string &path, const FileState &as_read) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_[path] = as_read;
}

std::map<std::string, FileState> LeftFiles::below(const std::string &dir) const {
    const std::string from = dir + "/", to = dir + "0"; /* '0' follows '/' */
    std::lock_guard<std::mutex> lock(mutex_);
    return std::map<std::string, FileState>(paths_.lower_bound(from), paths_.lower_bound(to));
}

void LeftFiles::keep_below(const std::string &dir, const std::set<std::string> &kept) {
    const std::string from = dir + "/", to = dir + "0";
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = paths_.lower_bound(from); it != paths_.end() && it->first < to;)
        it = kept.count(it->first) > 0 ? std::next(it) : paths_.erase(it);
}

void ListedStorages::note(const SwitchType &key, const std::string &store_uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    listed_[key] = store_uuid;
}

bool ListedStorages::listed_on(const SwitchType &key, const std::string &store_uuid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listed_.find(key);
    return it == listed_.end() || it->second == store_uuid;
}

bool SweptDirs::first_look(const std::string &dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_.insert(dir).second;
}

ServiceState &service_state() {
    static ServiceState state;
    return state;
}
