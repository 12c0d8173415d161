#include "engine/blake3/blake3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "engine/blake3/backend.h"

namespace pelmar::blake3 {
namespace {

using detail::kBlockLen;
using detail::kChunkLen;
using detail::kCvLen;

// Whole chunks are hashed in batches of this many (aligned to it in the tree), which bounds the
// scratch space while keeping every vector lane busy on large inputs.
constexpr std::size_t kBatchChunks = 512;

// Files are read in blocks this large: few system calls, and whole batches for the wide kernels.
constexpr std::size_t kFileBlock = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;

using Words = std::array<std::uint32_t, 8>;

Words iv_words() {
    Words words;
    std::copy(std::begin(detail::kIv), std::end(detail::kIv), words.begin());
    return words;
}

template <class Bytes>
Bytes words_to_bytes(const Words& words) {
    Bytes bytes;
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t b = 0; b < 4; ++b) {
            bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
        }
    }
    return bytes;
}

// One parent node over two chaining values that are adjacent in memory or not.
Words parent_words(const std::uint8_t* left, const std::uint8_t* right, std::uint8_t extra_flags) {
    std::uint8_t block[kBlockLen];
    std::memcpy(block, left, kCvLen);
    std::memcpy(block + kCvLen, right, kCvLen);
    Words cv = iv_words();
    detail::compress(cv.data(), block, kBlockLen, 0, detail::kParent | extra_flags);
    return cv;
}

// The largest power of two that is at most `limit` and divides `position` (any, for position 0):
// subtrees of that many chunks start at `position` in the tree.
std::uint64_t aligned_subtree(std::uint64_t position, std::uint64_t limit) {
    std::uint64_t size = std::uint64_t{1} << (63 - __builtin_clzll(limit));
    if (position != 0) {
        size = std::min(size, position & (~position + 1));
    }
    return size;
}

}  // namespace

Hasher::Hasher() : m_kernels(&detail::current_kernels()) {}

void Hasher::update(const void* data, std::size_t size) {
    auto input = static_cast<const std::uint8_t*>(data);
    if (size == 0) {
        return;
    }
    if (m_chunk_len > 0 && m_chunk_len < kChunkLen) {
        const std::size_t take = std::min(kChunkLen - m_chunk_len, size);
        std::memcpy(m_chunk.data() + m_chunk_len, input, take);
        m_chunk_len += take;
        input += take;
        size -= take;
        if (size == 0) {
            return;
        }
    }
    // More input follows, so a full buffered chunk and every whole chunk of the input before its
    // last byte can be hashed now; at least one byte stays behind for finalize.
    const std::size_t input_chunks = (size - 1) / kChunkLen;
    hash_whole_chunks(input, input_chunks);
    input += input_chunks * kChunkLen;
    size -= input_chunks * kChunkLen;
    std::memcpy(m_chunk.data(), input, size);
    m_chunk_len = size;
}

void Hasher::hash_whole_chunks(const std::uint8_t* input, std::size_t input_chunks) {
    const bool buffered = m_chunk_len == kChunkLen;
    std::size_t remaining = input_chunks + (buffered ? 1 : 0);
    if (remaining == 0) {
        return;
    }
    std::uint8_t cvs[kBatchChunks * kCvLen];
    std::uint8_t scratch[kBatchChunks / 2 * kCvLen];
    const std::uint8_t* pointers[kBatchChunks];
    bool first = true;
    while (remaining > 0) {
        // Batches end on multiples of kBatchChunks so that each one after the first is a whole subtree.
        const std::size_t count =
            std::min<std::size_t>(remaining, kBatchChunks - m_chunk_counter % kBatchChunks);
        for (std::size_t i = 0; i < count; ++i) {
            if (first && buffered && i == 0) {
                pointers[i] = m_chunk.data();
            } else {
                pointers[i] = input;
                input += kChunkLen;
            }
        }
        first = false;
        detail::hash_many(*m_kernels, pointers, count, detail::kBlocksPerChunk, m_chunk_counter, true, 0,
                          detail::kChunkStart, detail::kChunkEnd, cvs);

        // Split the batch into aligned subtrees and reduce each one level at a time, every level's
        // parents side by side.
        std::size_t done = 0;
        while (done < count) {
            const std::uint64_t size = aligned_subtree(m_chunk_counter, count - done);
            std::uint8_t* level = cvs + done * kCvLen;
            std::uint8_t* next = scratch;
            for (std::uint64_t nodes = size; nodes > 1; nodes /= 2) {
                for (std::size_t i = 0; i < nodes / 2; ++i) {
                    pointers[i] = level + i * 2 * kCvLen;
                }
                detail::hash_many(*m_kernels, pointers, nodes / 2, 1, 0, false, detail::kParent, 0, 0, next);
                std::swap(level, next);
            }
            Cv cv;
            std::memcpy(cv.data(), level, kCvLen);
            push_subtree(cv, m_chunk_counter, size);
            m_chunk_counter += size;
            done += size;
        }
        remaining -= count;
    }
    m_chunk_len = 0;
}

void Hasher::push_subtree(Cv cv, std::uint64_t first_chunk, std::uint64_t chunk_count) {
    // Adding the subtree to the chunk count carries like binary addition: each carry joins the top
    // of the stack (a sibling subtree of the same size) with the new one under a parent.
    std::uint64_t total = (first_chunk + chunk_count) / chunk_count;
    while ((total & 1) == 0) {
        cv = words_to_bytes<Cv>(parent_words(m_stack[--m_stack_len].data(), cv.data(), 0));
        total >>= 1;
    }
    m_stack[m_stack_len++] = cv;
}

Digest Hasher::finalize() const {
    // The buffered chunk, every block but the last compressed in full.
    Words cv = iv_words();
    const std::size_t blocks = std::max<std::size_t>(1, (m_chunk_len + kBlockLen - 1) / kBlockLen);
    for (std::size_t block = 0; block + 1 < blocks; ++block) {
        detail::compress(cv.data(), m_chunk.data() + block * kBlockLen, kBlockLen, m_chunk_counter,
                         block == 0 ? detail::kChunkStart : 0);
    }
    std::uint8_t last[kBlockLen] = {};
    const std::size_t last_len = m_chunk_len - (blocks - 1) * kBlockLen;
    std::memcpy(last, m_chunk.data() + (blocks - 1) * kBlockLen, last_len);
    const std::uint8_t last_flags = (blocks == 1 ? detail::kChunkStart : 0) | detail::kChunkEnd;
    if (m_stack_len == 0) {
        // A single chunk is the root itself.
        detail::compress(cv.data(), last, static_cast<std::uint8_t>(last_len), 0, last_flags | detail::kRoot);
        return words_to_bytes<Digest>(cv);
    }
    detail::compress(cv.data(), last, static_cast<std::uint8_t>(last_len), m_chunk_counter, last_flags);
    // Fold the right edge of the tree from the smallest subtree up; the top parent is the root.
    Cv right = words_to_bytes<Cv>(cv);
    for (std::size_t i = m_stack_len; i-- > 1;) {
        right = words_to_bytes<Cv>(parent_words(m_stack[i].data(), right.data(), 0));
    }
    return words_to_bytes<Digest>(parent_words(m_stack[0].data(), right.data(), detail::kRoot));
}

std::string to_hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(2 * digest.size(), '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return hex;
}

std::string hash_hex(std::string_view data) {
    Hasher hasher;
    hasher.update(data);
    return to_hex(hasher.finalize());
}

std::string hash_file_hex(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // A small file gets a small buffer (the size is only a hint: reading goes on until the end).
    // Page alignment lets the kernel copy into it at full speed.
    const std::size_t wanted = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : kPage;
    const std::size_t capacity = std::min(kFileBlock, (wanted + kPage - 1) / kPage * kPage);
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> buffer(
        static_cast<std::uint8_t*>(std::aligned_alloc(kPage, capacity)), &std::free);
    if (!buffer) {
        throw std::bad_alloc();
    }

    Hasher hasher;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), capacity);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        }
        if (got == 0) {
            break;
        }
        hasher.update(buffer.get(), static_cast<std::size_t>(got));
    }
    return to_hex(hasher.finalize());
}

}  // namespace pelmar::blake3
