/*
 * Simulates portable devices in memory, so that code written against PortableDevices can be run
 * through listings, reads and faults chosen in advance. A test builds object trees and fault
 * scripts through FakeDevice; the code under test reaches them through manager() and open(), whose
 * handles forward to the fake or work on copies taken when they were created. Bulk receivers are
 * called with the mutex released, so they may call back in. Cursors, streams and bulk requests
 * hold a plain pointer, so the fake must outlive them; managers and opened devices share its
 * ownership.
 */
#include "platform/mtp/fake_portable_device.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kv::mtp {

// ---- builders -------------------------------------------------------------

std::string FakeDevice::add_locked(const std::string& parent, ObjectValues values,
                                   const std::string& content) {
    // Callers hold the owner's mutex, which is not recursive, so nothing here may lock it again.
    // Ids come from a counter per device: the first object is "o1", the next "o2", whatever their
    // kinds.
    std::string id = "o" + std::to_string(next_object_++);
    // An id given by the caller is kept, so the values can carry an id that differs from the key
    // the object is stored under.
    if (!values.id) values.id = id;
    objects_[id] = Object{std::move(values), content, {}};
    if (parent == "DEVICE") {
        storages_.push_back(id);
    } else {
        auto it = objects_.find(parent);
        if (it == objects_.end()) throw std::logic_error("fake: unknown parent " + parent);
        it->second.children.push_back(id);
    }
    return id;
}

std::string FakeDevice::storage(const std::string& name) {
    ObjectValues v;
    v.name = name;
    v.kind = ObjectKind::FunctionalObject;
    std::lock_guard g(owner_->mutex_);
    return add_locked("DEVICE", std::move(v), {});
}

std::string FakeDevice::folder(const std::string& parent, const std::string& name) {
    ObjectValues v;
    v.name = name;
    v.original_file_name = name;
    v.kind = ObjectKind::Folder;
    std::lock_guard g(owner_->mutex_);
    return add_locked(parent, std::move(v), {});
}

std::string FakeDevice::file(const std::string& parent, const std::string& name,
                             const std::string& content, DateValue modified) {
    ObjectValues v;
    v.name = name;
    v.original_file_name = name;
    v.kind = ObjectKind::Other;
    v.size = content.size();
    v.modified = std::move(modified);
    std::lock_guard g(owner_->mutex_);
    return add_locked(parent, std::move(v), content);
}

std::string FakeDevice::add(const std::string& parent, ObjectValues values,
                            const std::string& content) {
    std::lock_guard g(owner_->mutex_);
    return add_locked(parent, std::move(values), content);
}

void FakeDevice::add_raw_child(const std::string& parent, RawText id) {
    std::lock_guard g(owner_->mutex_);
    if (parent == "DEVICE") {
        storages_.push_back(std::move(id));
        return;
    }
    objects_.at(parent).children.push_back(std::move(id));
}

void FakeDevice::set_values(const std::string& id, ObjectValues values) {
    std::lock_guard g(owner_->mutex_);
    // Replaces the whole set, and unlike add() it fills in no id: values passed without one are
    // handed out without one.
    objects_.at(id).values = std::move(values);
}

ObjectValues FakeDevice::values(const std::string& id) const {
    std::lock_guard g(owner_->mutex_);
    return objects_.at(id).values;
}

void FakeDevice::set_content(const std::string& id, const std::string& content) {
    std::lock_guard g(owner_->mutex_);
    Object& o = objects_.at(id);
    // A device lists the size of what it holds; set_values after this for
    // one that lists another.
    if (o.values.size) o.values.size = content.size();
    o.content = content;
}

void FakeDevice::set_open_error(std::optional<PlatformError> e) {
    std::lock_guard g(owner_->mutex_);
    open_error_ = std::move(e);
}

void FakeDevice::script_enum(const std::string& parent, std::vector<FakeEnumAttempt> attempts) {
    std::lock_guard g(owner_->mutex_);
    // Replaces what was left of an earlier script instead of adding to it; an empty vector clears
    // it.
    enum_scripts_[parent] = std::deque<FakeEnumAttempt>(attempts.begin(), attempts.end());
}

void FakeDevice::always_enum(const std::string& parent, FakeEnumAttempt attempt) {
    std::lock_guard g(owner_->mutex_);
    enum_always_[parent] = std::move(attempt);
}

void FakeDevice::fail_get_values(const std::string& id) {
    std::lock_guard g(owner_->mutex_);
    values_fail_.insert(id);
}

void FakeDevice::set_bulk(FakeBulk b) {
    std::lock_guard g(owner_->mutex_);
    // The settings are replaced as a whole, so fields the caller leaves alone return to their
    // defaults. start_bulk copies them per call, so a change affects only later calls.
    bulk_ = std::move(b);
}

void FakeDevice::script_stream(const std::string& id, std::vector<FakeStreamAttempt> attempts) {
    std::lock_guard g(owner_->mutex_);
    stream_scripts_[id] = std::deque<FakeStreamAttempt>(attempts.begin(), attempts.end());
}

void FakeDevice::set_optimal_buffer(std::uint32_t bytes) {
    std::lock_guard g(owner_->mutex_);
    optimal_ = bytes;
}

void FakeDevice::fail_read(const std::string& id, std::size_t after, PlatformError e) {
    std::lock_guard g(owner_->mutex_);
    // Copied into a stream when it is opened and never used up: each later open of this object
    // gets the fault again, while streams already open keep what they had.
    read_faults_[id] = ReadFault{after, std::move(e)};
}

void FakeDevice::set_read_chunk(std::size_t bytes) {
    std::lock_guard g(owner_->mutex_);
    read_chunk_ = bytes;
}

// ---- handles --------------------------------------------------------------

class FakePortableDevices::Manager final : public DeviceManager {
  public:
    explicit Manager(std::shared_ptr<FakePortableDevices> f) : f_(std::move(f)) {}
    Result<std::vector<RawText>> list_ids() override { return f_->list_ids(); }
    RawText friendly_name(const std::string& id) override { return f_->friendly_name(id); }
    Status refresh() override { return f_->refresh(); }

  private:
    std::shared_ptr<FakePortableDevices> f_;
};

class FakePortableDevices::Opened final : public Device {
  public:
    Opened(std::shared_ptr<FakePortableDevices> f, FakeDevice& d) : f_(std::move(f)), d_(d) {}
    ~Opened() override { f_->released(); }
    Result<std::unique_ptr<ChildCursor>> enum_children(const std::string& parent) override {
        return f_->enum_children(d_, parent);
    }
    std::optional<ObjectValues> get_values(const std::string& id) override {
        return f_->get_values(d_, id);
    }
    bool has_bulk() override { return f_->has_bulk(d_); }
    Result<std::unique_ptr<BulkRequest>> start_bulk(const std::vector<std::string>& ids,
                                                    std::shared_ptr<BulkReceiver> r) override {
        return f_->start_bulk(d_, ids, std::move(r));
    }
    Result<OpenedStream> open_stream(const std::string& id) override {
        return f_->open_stream(d_, id);
    }

  private:
    std::shared_ptr<FakePortableDevices> f_;
    FakeDevice& d_;
};

// Walks a copy of the child ids taken when the enumeration started, so children added later do not
// appear. pos_ changes without the lock, so one cursor serves one caller at a time.
class FakePortableDevices::Cursor final : public ChildCursor {
  public:
    Cursor(FakePortableDevices* f, std::vector<RawText> ids, std::optional<std::size_t> fail_after,
           PlatformError error)
        : f_(f), ids_(std::move(ids)), fail_after_(fail_after), error_(std::move(error)) {}
    Result<std::vector<RawText>> next(std::uint32_t max) override {
        {
            std::lock_guard g(f_->mutex_);
            ++f_->counters_.next;
        }
        std::size_t limit = ids_.size();
        // Ids before the fault still go out. With 5 ids, fail_after 3 and max 2, the calls give 2
        // ids, then 1, then the error, which repeats since pos_ stays at 3. A fail_after beyond
        // the last id is never reached, and the cursor ends with empty batches.
        if (fail_after_) {
            if (pos_ >= *fail_after_) return fail(error_);
            limit = std::min(limit, *fail_after_);
        }
        std::vector<RawText> out;
        while (pos_ < limit && out.size() < max) out.push_back(ids_[pos_++]);
        return out;
    }

  private:
    FakePortableDevices* f_;
    std::vector<RawText> ids_;
    std::size_t pos_ = 0;
    std::optional<std::size_t> fail_after_;
    PlatformError error_;
};

class FakePortableDevices::Stream final : public ByteStream {
  public:
    Stream(FakePortableDevices* f, std::string id, std::string content,
           std::optional<std::pair<std::size_t, PlatformError>> fault, std::size_t chunk)
        : f_(f),
          id_(std::move(id)),
          content_(std::move(content)),
          fault_(std::move(fault)),
          chunk_(chunk) {}
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        std::function<void(const std::string&, std::size_t)> hook;
        {
            std::lock_guard g(f_->mutex_);
            ++f_->counters_.reads;
            f_->counters_.largest_read = std::max(f_->counters_.largest_read, buffer.size());
            hook = f_->on_read_;
        }
        // Called on a copy and after unlocking, because a hook that calls back into the fake,
        // counters() for example, would otherwise lock the same mutex twice.
        if (hook) hook(id_, pos_);
        // Tested before the end of the content: a fault placed exactly at the content's length
        // gives the error where a plain stream would answer 0.
        if (fault_ && pos_ >= fault_->first) return fail(fault_->second);
        std::size_t n = std::min(buffer.size(), content_.size() - pos_);
        if (chunk_ != 0) n = std::min(n, chunk_);
        // Stops the read at the fault, so the bytes before it are delivered first. With 20 bytes,
        // a fault at 10, chunk 4 and a buffer of 8, reads give 4, 4 and 2, then fail. The check
        // above keeps the subtraction from wrapping.
        if (fault_) n = std::min(n, fault_->first - pos_);
        if (n != 0) std::memcpy(buffer.data(), content_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    FakePortableDevices* f_;
    std::string id_;
    std::string content_;
    std::size_t pos_ = 0;
    std::optional<std::pair<std::size_t, PlatformError>> fault_;
    std::size_t chunk_;
};

// Either holds an undelivered answer (keep_late) or is an empty handle for an answer delivered by
// other means; dropping a holding one without cancel() discards the answer.
class FakePortableDevices::Request final : public BulkRequest {
  public:
    Request(FakePortableDevices* f, std::shared_ptr<BulkReceiver> r, std::vector<ObjectValues> v,
            bool keep_late)
        : f_(f), receiver_(std::move(r)), values_(std::move(v)), keep_late_(keep_late) {}
    void cancel() override {
        std::lock_guard g(f_->mutex_);
        ++f_->counters_.bulk_cancels;
        // The receiver is moved out, so a second cancel() is counted again but queues nothing
        // more. Without keep_late there is nothing to stop: an answer running on a thread still
        // arrives in full.
        if (keep_late_ && receiver_) {
            f_->late_.push_back(Late{std::move(receiver_), std::move(values_)});
            receiver_.reset();
        }
    }

  private:
    FakePortableDevices* f_;
    std::shared_ptr<BulkReceiver> receiver_;
    std::vector<ObjectValues> values_;
    bool keep_late_;
};

// ---- the fake ---------------------------------------------------------------

FakePortableDevices::FakePortableDevices() = default;

FakePortableDevices::~FakePortableDevices() {
    join_threads();
}

FakeDevice& FakePortableDevices::add_device(const std::string& id, RawText friendly_name) {
    std::lock_guard g(mutex_);
    // FakeDevice's constructor is private and open to this class only as a friend, which rules out
    // std::make_unique. Holding devices by pointer keeps the returned reference valid when the
    // vector grows.
    devices_.push_back(std::unique_ptr<FakeDevice>(new FakeDevice(this, id)));
    names_[id] = std::move(friendly_name);
    return *devices_.back();
}

FakeDevice& FakePortableDevices::device(const std::string& id) {
    std::lock_guard g(mutex_);
    for (auto& d : devices_)
        if (d->id_ == id) return *d;
    throw std::logic_error("fake: unknown device " + id);
}

void FakePortableDevices::set_manager_error(std::optional<PlatformError> e) {
    std::lock_guard g(mutex_);
    manager_error_ = std::move(e);
}
void FakePortableDevices::set_list_error(std::optional<PlatformError> e) {
    std::lock_guard g(mutex_);
    list_error_ = std::move(e);
}
void FakePortableDevices::set_refresh_error(std::optional<PlatformError> e) {
    std::lock_guard g(mutex_);
    refresh_error_ = std::move(e);
}
void FakePortableDevices::set_listed_ids(std::vector<RawText> ids) {
    std::lock_guard g(mutex_);
    listed_ids_ = std::move(ids);
}

void FakePortableDevices::close_open_gate() {
    std::lock_guard g(mutex_);
    gate_closed_ = true;
}
void FakePortableDevices::open_open_gate() {
    {
        std::lock_guard g(mutex_);
        gate_closed_ = false;
    }
    // Blocked open() calls and wait_released() share this condition variable, so notifying a
    // single waiter could wake the wrong one.
    cv_.notify_all();
}

void FakePortableDevices::on_read(std::function<void(const std::string&, std::size_t)> hook) {
    std::lock_guard g(mutex_);
    on_read_ = std::move(hook);
}
void FakePortableDevices::on_enum(std::function<void(const std::string&)> hook) {
    std::lock_guard g(mutex_);
    on_enum_ = std::move(hook);
}

FakeCounters FakePortableDevices::counters() const {
    std::lock_guard g(mutex_);
    return counters_;
}

std::string FakePortableDevices::last_client_name() const {
    std::lock_guard g(mutex_);
    return client_name_;
}

Result<std::unique_ptr<DeviceManager>> FakePortableDevices::manager() {
    std::lock_guard g(mutex_);
    ++counters_.manager;
    if (manager_error_) return fail(*manager_error_);
    // shared_from_this() throws std::bad_weak_ptr unless the fake is owned by a std::shared_ptr;
    // open() relies on the same.
    return std::unique_ptr<DeviceManager>(new Manager(shared_from_this()));
}

Result<std::vector<RawText>> FakePortableDevices::list_ids() {
    std::lock_guard g(mutex_);
    ++counters_.list_ids;
    if (list_error_) return fail(*list_error_);
    // Only the listing is overridden: open() still searches devices_, so an id listed here without
    // a device fails there with kAccessLost.
    if (listed_ids_) return *listed_ids_;
    std::vector<RawText> ids;
    for (auto& d : devices_) ids.push_back(d->id_);
    return ids;
}

RawText FakePortableDevices::friendly_name(const std::string& id) {
    std::lock_guard g(mutex_);
    ++counters_.friendly_name;
    auto it = names_.find(id);
    return it == names_.end() ? RawText{} : it->second;
}

Status FakePortableDevices::refresh() {
    std::lock_guard g(mutex_);
    ++counters_.refresh;
    if (refresh_error_) return fail(*refresh_error_);
    return {};
}

Result<std::unique_ptr<Device>> FakePortableDevices::open(const std::string& id,
                                                          std::string_view client_name) {
    std::unique_lock lock(mutex_);
    ++counters_.open;
    client_name_ = std::string(client_name);
    // Waiting releases the mutex, so other calls go on while the gate is closed. The lookup and
    // open_error_ come afterwards, so a fault set during the wait still applies to this call.
    cv_.wait(lock, [&] { return !gate_closed_; });
    FakeDevice* found = nullptr;
    for (auto& d : devices_)
        if (d->id_ == id) found = d.get();
    if (!found) return fail(PlatformError{kAccessLost, "no such device"});
    if (found->open_error_) return fail(*found->open_error_);
    ++counters_.opened;
    return std::unique_ptr<Device>(new Opened(shared_from_this(), *found));
}

void FakePortableDevices::released() {
    {
        std::lock_guard g(mutex_);
        ++counters_.released;
    }
    cv_.notify_all();
}

// The count runs over the whole life of the fake and over all its devices, so n is a total: after
// two earlier releases, waiting for one more takes n = 3. Returns false when the limit passes
// first.
bool FakePortableDevices::wait_released(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return counters_.released >= n; });
}

Result<std::unique_ptr<ChildCursor>> FakePortableDevices::enum_children(FakeDevice& d,
                                                                        const std::string& parent) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard g(mutex_);
        hook = on_enum_;
    }
    // Runs before the script and the tree are looked at, so a hook can still change what this very
    // call answers.
    if (hook) hook(parent);
    std::lock_guard g(mutex_);
    ++counters_.enum_children;
    ++counters_.enum_children_of[parent];
    FakeEnumAttempt attempt;
    // The next scripted attempt wins and is used up; an exhausted script gives way to always_enum,
    // and without that the default attempt has no fault. A script of 2 attempts thus shapes calls
    // 1 and 2 only.
    if (auto s = d.enum_scripts_.find(parent); s != d.enum_scripts_.end() && !s->second.empty()) {
        attempt = s->second.front();
        s->second.pop_front();
    } else if (auto a = d.enum_always_.find(parent); a != d.enum_always_.end()) {
        attempt = a->second;
    }
    if (attempt.fail_at_start) return fail(*attempt.fail_at_start);
    std::vector<RawText> ids;
    if (parent == "DEVICE") {
        ids = d.storages_;
    } else if (auto it = d.objects_.find(parent); it != d.objects_.end()) {
        ids = it->second.children;
    } else {
        return fail(PlatformError{kInvalidObject, "no such object"});
    }
    return std::unique_ptr<ChildCursor>(
        new Cursor(this, std::move(ids), attempt.fail_after, attempt.error));
}

std::optional<ObjectValues> FakePortableDevices::get_values(FakeDevice& d, const std::string& id) {
    std::lock_guard g(mutex_);
    ++counters_.get_values;
    if (d.values_fail_.count(id)) return std::nullopt;
    auto it = d.objects_.find(id);
    if (it == d.objects_.end()) return std::nullopt;
    return it->second.values;
}

bool FakePortableDevices::has_bulk(FakeDevice& d) {
    std::lock_guard g(mutex_);
    ++counters_.has_bulk;
    return d.bulk_.offered;
}

Result<std::unique_ptr<BulkRequest>> FakePortableDevices::start_bulk(
    FakeDevice& d, const std::vector<std::string>& ids, std::shared_ptr<BulkReceiver> receiver) {
    std::vector<ObjectValues> answer;
    FakeBulk b;
    {
        std::lock_guard g(mutex_);
        // Taken before the push, so the first call has index 0. bulk_sizes belongs to the fake, so
        // calls on other devices advance the index as well, and a refused call is recorded too.
        const std::size_t index = counters_.bulk_sizes.size();
        counters_.bulk_sizes.push_back(ids.size());
        b = d.bulk_;
        // fail_at_request matters only together with start_error; with start_error alone, every
        // call fails.
        if (b.start_error && (!b.fail_at_request || *b.fail_at_request == index))
            return fail(*b.start_error);
        for (const auto& id : ids) {
            if (b.omit.count(id)) continue;
            auto it = d.objects_.find(id);
            if (it == d.objects_.end()) continue;
            answer.push_back(it->second.values);
        }
        answer.insert(answer.end(), b.extra.begin(), b.extra.end());
    }
    // This path leaves batch, from_thread and never_end unused, since deliver_late() has its own
    // thread and hands over each answer in one piece.
    if (b.late_after_cancel) {
        // Nothing now: the whole answer comes after cancel().
        return std::unique_ptr<BulkRequest>(new Request(this, receiver, std::move(answer), true));
    }
    auto deliver = [receiver, answer, b]() mutable {
        if (b.batch == 0 || answer.empty()) {
            if (!answer.empty()) receiver->on_values(std::move(answer));
        } else {
            // 5 answers with batch 2 go out as [0, 2), [2, 4) and [4, 5): the min cuts the last
            // batch short.
            for (std::size_t i = 0; i < answer.size(); i += b.batch) {
                auto end = std::min(answer.size(), i + b.batch);
                receiver->on_values(
                    std::vector<ObjectValues>(answer.begin() + static_cast<std::ptrdiff_t>(i),
                                              answer.begin() + static_cast<std::ptrdiff_t>(end)));
            }
        }
        if (!b.never_end) receiver->on_end();
    };
    // The mutex is free here, so a receiver may call back into the fake. Without from_thread it
    // hears everything, on_end included, before the caller has its BulkRequest.
    if (b.from_thread)
        spawn(std::move(deliver));
    else
        deliver();
    return std::unique_ptr<BulkRequest>(new Request(this, nullptr, {}, false));
}

Result<OpenedStream> FakePortableDevices::open_stream(FakeDevice& d, const std::string& id) {
    std::lock_guard g(mutex_);
    ++counters_.open_stream_of[id];
    FakeStreamAttempt attempt;
    if (auto s = d.stream_scripts_.find(id); s != d.stream_scripts_.end() && !s->second.empty()) {
        attempt = s->second.front();
        s->second.pop_front();
    }
    // Checked before the object is looked up, so a scripted failure hides an unknown id;
    // null_stream comes after the lookup and does not.
    if (attempt.fail) return fail(*attempt.fail);
    auto it = d.objects_.find(id);
    if (it == d.objects_.end()) return fail(PlatformError{kInvalidObject, "no such object"});
    OpenedStream out;
    out.optimal_buffer = d.optimal_;
    if (attempt.null_stream) return out;
    std::optional<std::pair<std::size_t, PlatformError>> fault;
    if (auto f = d.read_faults_.find(id); f != d.read_faults_.end())
        fault = std::make_pair(f->second.after, f->second.error);
    out.stream.reset(new Stream(this, id, it->second.content, std::move(fault), d.read_chunk_));
    return out;
}

void FakePortableDevices::spawn(std::function<void()> fn) {
    std::lock_guard g(mutex_);
    threads_.emplace_back(std::move(fn));
}

std::size_t FakePortableDevices::deliver_late() {
    std::vector<Late> late;
    {
        std::lock_guard g(mutex_);
        // Taking the list over under the lock delivers each answer once and lets receivers cancel
        // further requests, which appends to late_, without deadlock.
        late.swap(late_);
    }
    const std::size_t n = late.size();
    std::thread t([late = std::move(late)]() mutable {
        for (auto& l : late) {
            l.receiver->on_values(std::move(l.values));
            l.receiver->on_end();
            l.receiver.reset();
        }
    });
    t.join();
    return n;
}

void FakePortableDevices::join_threads() {
    // Joining without the lock lets answer threads finish their calls into the fake. Their
    // receivers may start new bulk answers meanwhile, so the loop repeats until a swap finds
    // threads_ empty.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard g(mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) return;
        for (auto& t : threads) t.join();
    }
}

}  // namespace kv::mtp
