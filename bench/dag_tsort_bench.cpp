// dag_tsort_bench FILE: a tsort work-alike on top of the dependency graph.
// FILE holds whitespace-separated pairs of names; "A B" puts A before B.
// Prints every name once, one per line, in an order that honours each pair.
#include <korvel/dag.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace {

class UniqueFd {
    int fd_ = -1;

public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const noexcept { return fd_; }
};

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Anonymous memory for the big blocks, zero-filled and advised to use huge
// pages: the name lookups jump all over the input and the table, and with
// small pages most of them would also miss the TLB.
class Region {
    void* p_ = MAP_FAILED;
    size_t size_ = 0;

public:
    Region() = default;
    explicit Region(size_t size) : size_(size) {
        p_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p_ != MAP_FAILED) ::madvise(p_, size_, MADV_HUGEPAGE);
    }
    ~Region() {
        if (p_ != MAP_FAILED) ::munmap(p_, size_);
    }
    Region(Region&& o) noexcept : p_(std::exchange(o.p_, MAP_FAILED)), size_(o.size_) {}
    Region& operator=(Region&& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(size_, o.size_);
        return *this;
    }
    explicit operator bool() const { return p_ != MAP_FAILED; }
    template <class T>
    T* as() const {
        return static_cast<T*>(p_);
    }
    size_t size() const { return size_; }
};

// The whole file with a NUL after it, so the last name can be terminated in
// place. Sets len to the file's length.
Region read_all(const char* path, size_t& len) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return {};
    Region buf(size_t(st.st_size > 0 ? st.st_size : 0) + 4096);
    if (!buf) return {};
    len = 0;
    for (;;) {
        if (len + 1 == buf.size()) {  // the file grew since fstat
            Region bigger(buf.size() * 2);
            if (!bigger) return {};
            std::memcpy(bigger.as<char>(), buf.as<char>(), len);
            buf = std::move(bigger);
        }
        ssize_t n = ::read(fd.get(), buf.as<char>() + len, buf.size() - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        len += size_t(n);
    }
    buf.as<char>()[len] = '\0';
    return buf;
}

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

uint64_t hash_name(std::string_view s) {
    uint64_t h = 0x9E3779B97F4A7C15u ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9u;
        h ^= h >> 31;
    }
    uint64_t w = 0;
    for (size_t k = 0; i + k < s.size(); ++k) w |= uint64_t(uint8_t(s[i + k])) << (8 * k);
    h = (h ^ w) * 0x94D049BB133111EBu;
    return h ^ (h >> 29);
}

bool same_name(const char* stored, std::string_view name) {
    for (char c : name)
        if (*stored++ != c) return false;
    return *stored == '\0';
}

// The first 15 bytes of a name, zero-padded, and its length (at most 255) in
// the last byte: names that short are told apart without touching the input.
struct Key {
    uint64_t lo = 0, hi = 0;

    explicit Key(std::string_view name) {
        unsigned char b[16] = {};
        std::memcpy(b, name.data(), name.size() < 15 ? name.size() : 15);
        b[15] = static_cast<unsigned char>(name.size() < 255 ? name.size() : 255);
        std::memcpy(&lo, b, 8);
        std::memcpy(&hi, b + 8, 8);
    }
    Key() = default;
    bool operator==(const Key&) const = default;
};

// Open addressing, linear probing, kept at most half full.
class NameTable {
    struct Slot {
        uint64_t hash;
        kv_graph_node_t* node;  // null: empty; its payload is the stored name
        Key key;
    };
    Region region_;
    Slot* slots_ = nullptr;
    size_t mask_ = 0;
    size_t used_ = 0;

    bool resize(size_t n) {
        Region bigger(n * sizeof(Slot));
        if (!bigger) return false;
        Slot* fresh = bigger.as<Slot>();
        for (size_t j = 0; slots_ && j <= mask_; ++j) {
            const Slot& s = slots_[j];
            if (!s.node) continue;
            size_t i = s.hash & (n - 1);
            while (fresh[i].node) i = (i + 1) & (n - 1);
            fresh[i] = s;
        }
        region_ = std::move(bigger);
        slots_ = fresh;
        mask_ = n - 1;
        return true;
    }

public:
    bool reserve(size_t expected) {
        size_t n = 1024;
        while (n < expected * 2) n *= 2;
        return resize(n);
    }

    void prefetch_slot(uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

    // The node is what the new edge touches next.
    void prefetch_node(uint64_t h) const {
        if (kv_graph_node_t* node = slots_[h & mask_].node) __builtin_prefetch(node);
    }

    // The node for name, made on first sight; null when memory runs out.
    kv_graph_node_t* intern(kv_graph_t* g, std::string_view name, uint64_t h) {
        const Key key(name);
        size_t i = h & mask_;
        for (; slots_[i].node; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.hash == h && s.key == key &&
                (name.size() <= 15 || same_name(static_cast<const char*>(s.node->data), name)))
                return s.node;
        }
        kv_graph_node_t* node = kv_graph_add_node(g, const_cast<char*>(name.data()));
        if (!node) return nullptr;
        slots_[i] = {h, node, key};
        if (++used_ * 2 > mask_ + 1 && !resize((mask_ + 1) * 2)) return nullptr;
        return node;
    }
};

// Pass 1: the node of every name in input order, made on first sight.
// Lookups are memory-bound, so each runs kAhead names behind the scanner: a
// name's slot is fetched when it is scanned and the node in that slot
// half-way, so both are in cache when the lookup comes. Returns the number
// of names, or SIZE_MAX when memory runs out.
size_t intern_all(char* p, char* const end, NameTable& names, kv_graph_t* g, kv_graph_node_t** out) {
    constexpr size_t kAhead = 32;
    struct Pending {
        std::string_view name;
        uint64_t hash;
    } ring[kAhead];
    size_t scanned = 0, looked_up = 0;
    for (;;) {
        while (p < end && is_space(*p)) ++p;
        const bool more = p < end;
        if (more) {
            char* start = p;
            while (p < end && !is_space(*p)) ++p;
            std::string_view name(start, size_t(p - start));
            *p = '\0';  // the separator (or the trailing NUL) ends the stored name
            if (p < end) ++p;
            const uint64_t h = hash_name(name);
            names.prefetch_slot(h);
            ring[scanned++ % kAhead] = {name, h};
            if (scanned - looked_up > kAhead / 2)
                names.prefetch_node(ring[(scanned - kAhead / 2) % kAhead].hash);
            if (scanned - looked_up < kAhead) continue;
        }
        if (scanned == looked_up) return scanned;
        const Pending& next = ring[looked_up % kAhead];
        if (!(out[looked_up++] = names.intern(g, next.name, next.hash))) return SIZE_MAX;
    }
}

// Pass 2: "A B" means A before B, and the graph puts an edge's target first,
// so the edge runs from B to A; "A A" only says that A exists. The source
// node and the end of its successor array are fetched ahead, as in pass 1.
void add_pairs(kv_graph_t* g, kv_graph_node_t* const* tok, size_t pairs) {
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < pairs; ++i) {
        if (i + kAhead < pairs) __builtin_prefetch(tok[2 * (i + kAhead) + 1]);
        if (i + kAhead / 2 < pairs) {
            const kv_graph_node_t* from = tok[2 * (i + kAhead / 2) + 1];
            __builtin_prefetch(from->edges + from->edge_count);
        }
        if (tok[2 * i] != tok[2 * i + 1]) kv_graph_add_edge(g, tok[2 * i + 1], tok[2 * i]);
    }
}

bool write_all(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    size_t len = 0;
    Region buf = read_all(argv[1], len);
    if (!buf) {
        std::perror(argv[1]);
        return 1;
    }
    std::unique_ptr<kv_graph_t, decltype(&kv_graph_free)> graph(kv_graph_create(), &kv_graph_free);
    NameTable names;
    // About 64 bytes of input per distinct name is a cheap first guess.
    if (!graph || !names.reserve(len / 64)) {
        std::fputs("out of memory\n", stderr);
        return 1;
    }

    // Every name takes at least one byte and a separator.
    Region tokens((len / 2 + 1) * sizeof(kv_graph_node_t*));
    const size_t count_tokens = tokens ? intern_all(buf.as<char>(), buf.as<char>() + len, names, graph.get(),
                                                    tokens.as<kv_graph_node_t*>())
                                       : SIZE_MAX;
    if (count_tokens == SIZE_MAX) {
        std::fputs("out of memory\n", stderr);
        return 1;
    }
    if (count_tokens % 2 != 0) {
        std::fprintf(stderr, "%s: input contains an odd number of tokens\n", argv[1]);
        return 1;
    }
    add_pairs(graph.get(), tokens.as<kv_graph_node_t*>(), count_tokens / 2);

    size_t count = 0;
    std::unique_ptr<void*[], FreeDeleter> order(kv_graph_toposort(graph.get(), &count));
    if (!order) return 1;  // a cycle (reported on stderr) or no memory

    std::vector<char> out;
    out.reserve(1 << 20);
    for (size_t i = 0; i < count; ++i) {
        const char* name = static_cast<const char*>(order[i]);
        const size_t n = std::strlen(name);
        if (out.size() + n + 1 > out.capacity()) {
            if (!write_all(out.data(), out.size())) return 1;
            out.clear();
        }
        out.insert(out.end(), name, name + n);
        out.push_back('\n');
    }
    if (!write_all(out.data(), out.size())) return 1;
#if !defined(__SANITIZE_ADDRESS__)
    // The exit hands all the memory back at once; freeing a million nodes one
    // by one first would only add to the time (leak checkers get the free).
    (void)graph.release();
#endif
    return 0;
}
