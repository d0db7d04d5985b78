#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace qm {

// A file mapped read-only into memory for as long as the object lives (the descriptor is closed once the
// mapping stands). Move-only. The title corpus and the wall snapshot read their rows in place from one.
class MappedFile {
  public:
    // Why a file was not mapped: there is none; it could not be opened or mapped now (no file descriptor
    // or memory left, no access, not a plain file), which may pass; or it is too short to be what is asked.
    struct Failure {
        enum class Kind { missing, unavailable, tooShort };
        Kind kind = Kind::missing;
        QString reason; // for the log
    };

    // Nothing when the path is not a regular file, is not longer than `atLeast` bytes, or cannot be mapped
    // (`failure` says which).
    static std::optional<MappedFile> open(const QString& path, qint64 atLeast = 0, Failure* failure = nullptr);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const uchar* data() const { return data_; }
    qint64 size() const { return size_; }

  private:
    MappedFile(const uchar* data, qint64 size) : data_(data), size_(size) {}
    const uchar* data_ = nullptr;
    qint64 size_ = 0;
};

// Values worked out per row of a table of rows on first use, from any thread, and kept. The slots are made
// when the first value is asked for; two threads that work out the same row keep the first value.
template <typename T> class LazyRowValues {
  public:
    explicit LazyRowValues(size_t rows) : rows_(rows) {}
    LazyRowValues(const LazyRowValues&) = delete;
    LazyRowValues& operator=(const LazyRowValues&) = delete;
    ~LazyRowValues() {
        if (!slots_) return;
        for (size_t i = 0; i < rows_; ++i)
            delete slots_[i].load(std::memory_order_relaxed);
    }

    template <typename Make> const T& get(size_t row, Make make) const {
        std::call_once(made_, [this] { slots_ = std::make_unique<std::atomic<T*>[]>(rows_); });
        std::atomic<T*>& slot = slots_[row];
        T* value = slot.load(std::memory_order_acquire);
        if (value) return *value;
        auto mine = std::make_unique<T>(make());
        if (slot.compare_exchange_strong(value, mine.get(), std::memory_order_acq_rel, std::memory_order_acquire))
            return *mine.release();
        return *value;
    }

  private:
    const size_t rows_;
    mutable std::once_flag made_;
    mutable std::unique_ptr<std::atomic<T*>[]> slots_;
};

} // namespace qm
