// run() of every bundle allocates nothing and makes no system call: the
// wrapper loaded as a host loads it (dlopen, lv2_descriptor), warmed up, then
// run with run lengths from 1 sample up and every control input changing on
// every run while malloc and its relatives count their calls, and again in a
// child process where a seccomp filter traps every system call.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bundle.h"
#include "direct_host.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_calls{0};
void Count() {
    if (g_counting.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// Every allocation of the process, the plug-in's included, passes here.
extern "C" {
void* malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    Count();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (p) Count();
    __libc_free(p);
}
void* memalign(size_t a, size_t n) {
    Count();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    Count();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    Count();
    *out = __libc_memalign(a, n);
    return *out ? 0 : 12;
}
}

namespace {

// What the trapped child reports, in memory shared with the parent.
struct Trapped {
    std::atomic<int> calls;
    std::atomic<int> first;  // the number of the first system call made
    std::atomic<bool> done;
};
Trapped* g_trapped = nullptr;

void OnSigsys(int, siginfo_t* info, void*) {
    if (g_trapped->calls.fetch_add(1) == 0) g_trapped->first = info->si_syscall;
}

// From here on every system call but returning from a signal handler and
// ending the process raises SIGSYS instead of reaching the kernel.
bool TrapSystemCalls() {
    struct sigaction sa {};
    sa.sa_sigaction = OnSigsys;
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &sa, nullptr) != 0) return false;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

const char* const kBundles[] = {"array_memory",  "chorus",       "chorus_driver",     "chorus_engine", "db_to_level",
                                "fm_oscillator", "patch_memory", "patch_memory_plus", "soft_limiter"};

class RunAllocates : public testing::TestWithParam<const char*> {};

TEST_P(RunAllocates, Nothing) {
    std::string dir = std::string(KV_LV2_BUNDLE_DIR) + "/korvane_" + GetParam() + ".lv2/";
    kvlv2::Bundle b;
    std::string error;
    ASSERT_TRUE(kvlv2::LoadBundle(dir + "bundle.json", "", 48000, 64, b, error)) << error;
    // The Turtle claims what this test checks, unless the descriptor says
    // run() may reach files (the array memory's file and size changes).
    std::ifstream ttl(dir + "korvane_lv2.ttl");
    std::string turtle((std::istreambuf_iterator<char>(ttl)), std::istreambuf_iterator<char>());
    EXPECT_EQ(turtle.find("lv2:hardRTCapable") != std::string::npos, b.realtime);

    const int maxBlock = 1024;
    kvlv2test::DirectPlugin plugin;
    ASSERT_TRUE(plugin.Open(dir, 48000.0, maxBlock, error)) << error;
    const LV2_Descriptor* d = plugin.d;
    LV2_Handle h = plugin.h;

    // Two values for every control input to alternate between; parameters
    // (set once, like the array size) stay put.
    size_t n = b.ports.size();
    std::vector<std::vector<float>> audio(n, std::vector<float>(maxBlock, 0.0f));
    std::vector<float> control(n), other(n);
    std::vector<bool> changes(n, false);
    for (size_t i = 0; i < n; ++i) {
        const kvlv2::Port& p = b.ports[i];
        control[i] = static_cast<float>(p.fallback);
        other[i] = static_cast<float>(p.points.size() > 1 ? p.points[1].value : p.minimum + (p.maximum - p.minimum) / 3);
        if (p.integer && p.points.empty()) other[i] = std::round(other[i]);
        changes[i] = p.kind == kvlv2::PortKind::ControlIn && other[i] != control[i] &&
                     p.inst->Descriptions()[p.desc].direction != DR_PARAMETER;
        bool audioPort = p.kind == kvlv2::PortKind::AudioIn || p.kind == kvlv2::PortKind::AudioOut;
        d->connect_port(h, static_cast<uint32_t>(i), audioPort ? audio[i].data() : &control[i]);
        if (p.kind == kvlv2::PortKind::AudioIn)
            for (int k = 0; k < maxBlock; ++k) audio[i][k] = static_cast<float>(0.5 * std::sin(0.05 * k * (i + 1)));
    }
    // The array memory keeps its slots in a file named relative to the
    // current folder: a scratch one.
    std::string scratch = testing::TempDir() + "kv_lv2_realtime_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p '" + scratch + "'").c_str()), 0);
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(scratch.c_str()), 0);
    d->activate(h);
    const uint32_t lengths[] = {1, 7, 64, 333, 1024, 2, 1000};
    auto pass = [&](int rounds) {
        for (int r = 0; r < rounds; ++r) {
            for (uint32_t len : lengths) {
                for (size_t i = 0; i < n; ++i)
                    if (changes[i]) std::swap(control[i], other[i]);
                d->run(h, len);
            }
        }
    };
    pass(4);  // warm-up: the first changes may size the engine's queues
    g_calls = 0;
    g_counting = true;
    pass(20);
    g_counting = false;
    EXPECT_EQ(g_calls.load(), 0) << "allocations or frees inside run()";

    void* shared = mmap(nullptr, sizeof(Trapped), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    g_trapped = new (shared) Trapped{};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);  // a run that loops on a refused call ends here
        if (!TrapSystemCalls()) _exit(3);
        pass(20);
        g_trapped->done = true;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "seccomp filters are not available here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && g_trapped->done) << "the trapped runs did not finish";
    // The array memory's Clear deletes its file: only bundles claiming
    // hard real-time capability must make no system call at all.
    if (b.realtime) {
        EXPECT_EQ(g_trapped->calls.load(), 0) << "system calls inside run(), the first one number " << g_trapped->first.load();
    }
    munmap(shared, sizeof(Trapped));
    plugin.Close();
    EXPECT_EQ(chdir(cwd), 0);
    std::free(cwd);
    std::system(("rm -rf '" + scratch + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Bundles, RunAllocates, testing::ValuesIn(kBundles));

}  // namespace
