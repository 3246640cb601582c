/*
 * Implements a set of OpenCL C entry points in-process, answering from a scenario the test loads
 * instead of a driver. standin::load() replaces the scripted platforms and devices and clears the
 * records, so it comes before the calls of each new scenario. An entry point first logs its call,
 * then checks handles and arguments and asks faulted() for a scripted error, and only after that
 * answers or creates an object. One State, reached through state(), holds the scenario, the
 * handles and the records. Afterwards the test reads calls(), written(), misuse(), lastSource()
 * and leaks() to judge how the API was used.
 */
#include "standin.hpp"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <sstream>

// The API's opaque handle types, given bodies here. Reference counts are the application's:
// devices start with none (root devices are handed out unowned), created objects with one.
struct _cl_platform_id {
    // Position in the scenario's platform list, which leads from the handle back to its script.
    std::size_t index;
};

// Finds its script through two indexes, the platform's and then its own within that platform. The
// count starts at zero because clGetDeviceIDs hands out devices without giving the caller a
// reference.
struct _cl_device_id {
    std::size_t platform;
    std::size_t index;
    long references = 0;
};

struct _cl_context {
    int id;
    // Plain handles: creating a context does not raise the reference counts of its devices, so
    // leaks() shows only what the application retained itself.
    std::vector<cl_device_id> devices;
    long references = 1;
};

struct _cl_command_queue {
    int id;
    // Stored without adding a reference to the context. The context object stays in State after
    // its count reaches zero, so this pointer remains valid.
    cl_context context;
    cl_device_id device;
    long references = 1;
};

struct _cl_program {
    int id;
    cl_context context;
    // Kept per program, not per device. It leaves CL_BUILD_NONE only when clBuildProgram gets past
    // its argument checks.
    cl_build_status status = CL_BUILD_NONE;
    long references = 1;
};

namespace {

// Everything that belongs to the current scenario. Objects whose count has dropped to zero stay in
// these vectors until the next load(), which keeps their ids unique and lets a late use be
// recognised.
struct State {
    standin::Scenario scenario;
    // Runs parallel to scenario.faults: entry f counts the calls that matched fault f. Whatever
    // adds a fault must add a counter too, since faulted() indexes both with the same f.
    std::vector<int> faultMatches;
    std::vector<std::unique_ptr<_cl_platform_id>> platforms;
    // The outer index is the platform and the inner one the device, in the same order as the
    // scenario's lists.
    std::vector<std::vector<std::unique_ptr<_cl_device_id>>> devices;
    std::vector<std::unique_ptr<_cl_context>> contexts;
    std::vector<std::unique_ptr<_cl_command_queue>> queues;
    std::vector<std::unique_ptr<_cl_program>> programs;
    // Filled together with `written` by log(), so entry n of one belongs to entry n of the other.
    std::vector<std::string> calls;
    std::vector<standin::Written> written;
    std::vector<std::string> misuse;
    // What the last clCreateProgramWithSource with valid arguments received, even if a scripted
    // fault then made it fail.
    standin::SourceRecord source;
};

// A function-local static is built on first use, so an API call made during another file's static
// initialisation still finds a constructed State.
State& state() {
    static State s;
    return s;
}

// Handles of earlier scenarios are kept alive so that a stale one is reported, not dereferenced.
struct Retired {
    std::vector<std::unique_ptr<_cl_platform_id>> platforms;
    std::vector<std::unique_ptr<_cl_device_id>> devices;
    std::vector<std::unique_ptr<_cl_context>> contexts;
    std::vector<std::unique_ptr<_cl_command_queue>> queues;
    std::vector<std::unique_ptr<_cl_program>> programs;
};

// Nothing is removed from here while the process runs. As the old objects keep their addresses, a
// new handle cannot land on the address of a stale one and make it look valid again.
Retired& retired() {
    static Retired r;
    return r;
}

// Used where no symbolic name is listed. For example, 4139 becomes "0x102B".
std::string hex(unsigned long long value) {
    std::ostringstream out;
    out << "0x" << std::hex << std::uppercase << value;
    return out.str();
}

// Compares addresses and never follows the caller's pointer, so a handle from an earlier scenario
// comes out as "unknown platform".
std::string nameOf(cl_platform_id platform) {
    if (!platform) return "null";
    for (const auto& p : state().platforms)
        if (p.get() == platform) return "P" + std::to_string(p->index);
    return "unknown platform";
}

// The name is made of the platform index and the device index: the second device of the first
// platform is "D0.1".
std::string nameOf(cl_device_id device) {
    if (!device) return "null";
    for (const auto& list : state().devices)
        for (const auto& d : list)
            if (d.get() == device) return "D" + std::to_string(d->platform) + "." + std::to_string(d->index);
    return "unknown device";
}

// Reads the id from the object itself, so a context that was released or belongs to an earlier
// scenario is still named, such as "C1". This works because neither State nor Retired frees such
// objects between calls.
std::string nameOf(cl_context context) { return context ? "C" + std::to_string(context->id) : "null"; }

std::string nameOf(cl_command_queue queue) { return queue ? "Q" + std::to_string(queue->id) : "null"; }

std::string nameOf(cl_program program) { return program ? "G" + std::to_string(program->id) : "null"; }

// Matches whole values, not single bits. A combined mask such as CPU | GPU is 2 | 4 = 6, fits no
// case and is logged as "0x6".
std::string typeName(cl_device_type type) {
    switch (type) {
    case CL_DEVICE_TYPE_DEFAULT: return "DEFAULT";
    case CL_DEVICE_TYPE_CPU: return "CPU";
    case CL_DEVICE_TYPE_GPU: return "GPU";
    case CL_DEVICE_TYPE_ACCELERATOR: return "ACCELERATOR";
    case CL_DEVICE_TYPE_CUSTOM: return "CUSTOM";
    case CL_DEVICE_TYPE_ALL: return "ALL";
    default: return hex(type);
    }
}

// One table serves platform, device, program and build queries, which is possible because the API
// gives these parameters distinct values. A query missing here is still logged, as its hexadecimal
// number.
std::string infoName(cl_uint param) {
    switch (param) {
    case CL_PLATFORM_NAME: return "CL_PLATFORM_NAME";
    case CL_PLATFORM_VENDOR: return "CL_PLATFORM_VENDOR";
    case CL_PLATFORM_VERSION: return "CL_PLATFORM_VERSION";
    case CL_DEVICE_TYPE: return "CL_DEVICE_TYPE";
    case CL_DEVICE_PLATFORM: return "CL_DEVICE_PLATFORM";
    case CL_DEVICE_NAME: return "CL_DEVICE_NAME";
    case CL_DEVICE_VENDOR: return "CL_DEVICE_VENDOR";
    case CL_DEVICE_VERSION: return "CL_DEVICE_VERSION";
    case CL_DEVICE_MAX_COMPUTE_UNITS: return "CL_DEVICE_MAX_COMPUTE_UNITS";
    case CL_DEVICE_GLOBAL_MEM_SIZE: return "CL_DEVICE_GLOBAL_MEM_SIZE";
    case CL_DEVICE_LOCAL_MEM_SIZE: return "CL_DEVICE_LOCAL_MEM_SIZE";
    case CL_DEVICE_MAX_WORK_GROUP_SIZE: return "CL_DEVICE_MAX_WORK_GROUP_SIZE";
    case CL_PROGRAM_REFERENCE_COUNT: return "CL_PROGRAM_REFERENCE_COUNT";
    case CL_PROGRAM_CONTEXT: return "CL_PROGRAM_CONTEXT";
    case CL_PROGRAM_NUM_DEVICES: return "CL_PROGRAM_NUM_DEVICES";
    case CL_PROGRAM_DEVICES: return "CL_PROGRAM_DEVICES";
    case CL_PROGRAM_BUILD_STATUS: return "CL_PROGRAM_BUILD_STATUS";
    case CL_PROGRAM_BUILD_LOG: return "CL_PROGRAM_BUILD_LOG";
    default: return hex(param);
    }
}

// Addresses differ from run to run, so the log only says whether a pointer was passed. That keeps
// the call texts comparable with fixed strings.
std::string nullness(const void* pointer) { return pointer ? "given" : "null"; }

// The size is meaningful only when the descriptor is a regular file, for example while output is
// redirected into one; a terminal, a pipe or a failed fstat gives -1. Text still waiting in a
// stream buffer has not reached the file and is not counted.
long long bytesOn(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<long long>(info.st_size);
}

// Called before a call is judged, so refused and faulted calls are recorded too. The sizes taken
// here show how much output had reached each stream when the call arrived, which lets a test check
// the order of output and API calls.
void log(const std::string& call) {
    state().calls.push_back(call);
    state().written.push_back({bytesOn(1), bytesOn(2)});
}

// Records a wrong use of the API and passes the error code through, so a caller can write `return
// misuse(...)`. Scripted faults do not come through here, which keeps expected errors apart from
// mistakes of the application.
cl_int misuse(const std::string& what, cl_int code) {
    state().misuse.push_back(what);
    return code;
}

// Counts the call against every matching fault; the first one due decides the code.
bool faulted(const char* function, cl_uint param, cl_int& code) {
    State& s = state();
    bool due = false;
    for (std::size_t f = 0; f < s.scenario.faults.size(); ++f) {
        const standin::Fault& fault = s.scenario.faults[f];
        // A fault param of 0 matches any parameter of the function; otherwise both must be equal.
        if (fault.function != function || (fault.param != 0 && fault.param != param)) continue;
        // Counting goes on after a fault is found due, so later faults keep correct call numbers.
        // With fault A for call 2 and fault B for call 0, meaning every call, the first call
        // returns B's code and the second A's, while B's counter also reaches 2. Calls refused as
        // misuse before reaching faulted() are not counted.
        const int match = ++s.faultMatches[f];
        if (!due && (fault.call == 0 || fault.call == match)) {
            code = fault.code;
            due = true;
        }
    }
    // `code` is written only when this is true, so callers may leave it uninitialised and must not
    // read it otherwise.
    return due;
}

// Null means the handle is not one of the current scenario's platforms. The search only compares
// addresses, so an invalid handle is not read.
_cl_platform_id* findPlatform(cl_platform_id platform) {
    for (const auto& p : state().platforms)
        if (p.get() == platform) return p.get();
    return nullptr;
}

// Ignores the reference count, unlike findLive(), because a device with a count of zero is
// perfectly usable.
_cl_device_id* findDevice(cl_device_id device) {
    for (const auto& list : state().devices)
        for (const auto& d : list)
            if (d.get() == device) return d.get();
    return nullptr;
}

// Returns null both for a handle that is not in the list and for one whose count has reached zero,
// so callers treat released and foreign handles alike.
template <typename T>
T* findLive(const std::vector<std::unique_ptr<T>>& objects, T* object) {
    for (const auto& o : objects)
        if (o.get() == object) return o->references > 0 ? o.get() : nullptr;
    return nullptr;
}

// Relies on load() having created the handles in the order of the scenario's lists, and on those
// lists staying unchanged until the next load().
const standin::Device& scriptedDevice(const _cl_device_id* device) {
    return state().scenario.platforms[device->platform].devices[device->index];
}

bool inContext(const _cl_context* context, cl_device_id device) {
    for (cl_device_id d : context->devices)
        if (d == device) return true;
    return false;
}

// The API's answer rules: the size is always reported, the value only copied when there is room.
cl_int answer(const void* data, std::size_t size, std::size_t valueSize, void* value, std::size_t* sizeRet,
              const std::string& call) {
    // A null `value` is a pure size query. When the buffer is too small, neither `value` nor
    // `sizeRet` is written; a larger buffer is accepted and only `size` bytes of it are filled.
    if (value) {
        if (valueSize < size)
            return misuse(call + ": buffer of " + std::to_string(valueSize) + " bytes for " + std::to_string(size),
                          CL_INVALID_VALUE);
        // Skips the copy for an empty answer, whose data pointer may be null.
        if (size > 0) std::memcpy(value, data, size);
    }
    if (sizeRet) *sizeRet = size;
    return CL_SUCCESS;
}

// Counts the terminating NUL as part of the answer, as OpenCL does for strings: "abc" reports 4
// bytes and an empty text reports 1.
cl_int answerText(const std::string& text, std::size_t valueSize, void* value, std::size_t* sizeRet,
                  const std::string& call) {
    return answer(text.c_str(), text.size() + 1, valueSize, value, sizeRet, call);
}

// The reported size follows from the deduced type T, so the argument must have the exact type the
// API documents for the query. This is why counts are cast to cl_uint before they are passed in.
template <typename T>
cl_int answerValue(const T& v, std::size_t valueSize, void* value, std::size_t* sizeRet, const std::string& call) {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): for handle answers the pointer's size is the one asked.
    return answer(&v, sizeof(T), valueSize, value, sizeRet, call);
}

// Moving leaves null pointers behind, so the source is cleared as well; otherwise later searches
// and leaks() would meet empty entries.
template <typename T>
void retire(std::vector<std::unique_ptr<T>>& from, std::vector<std::unique_ptr<T>>& to) {
    for (auto& o : from) to.push_back(std::move(o));
    from.clear();
}

// clRetain* (by +1) and clRelease* (by -1): `object` is the live object the handle names, or null.
template <typename T>
cl_int countReference(T* object, const char* function, const std::string& name, cl_int invalid, long by) {
    // Logged before the null check, so an attempt on a dead handle also appears in the call list.
    log(std::string(function) + "(" + name + ")");
    if (!object) return misuse(std::string(function) + " on " + name + ", which is not alive", invalid);
    cl_int code;
    if (faulted(function, 0, code)) return code;
    // Only devices can get here with a count of zero, because findLive() already turns other
    // objects without references into null. Releasing a device that was never retained gives 0 - 1
    // < 0 and is recorded, with the count left at 0.
    if (object->references + by < 0)
        return misuse(std::string(function) + " on " + name + " without a reference", invalid);
    object->references += by;
    return CL_SUCCESS;
}

}  // namespace

namespace standin {

// Handles are retired before new ones are made, so those from the previous scenario no longer
// resolve. The object lists end up empty, and context, queue and program ids start from 1 again.
// leaks() looks only at current objects, so it has to be read before the next load().
void load(const Scenario& scenario) {
    State& s = state();
    Retired& r = retired();
    retire(s.platforms, r.platforms);
    // The inner lists are flattened into one: retired devices only need to stay allocated, not to
    // be found by index.
    for (auto& list : s.devices) retire(list, r.devices);
    s.devices.clear();
    retire(s.contexts, r.contexts);
    retire(s.queues, r.queues);
    retire(s.programs, r.programs);

    s.scenario = scenario;
    s.faultMatches.assign(scenario.faults.size(), 0);
    s.calls.clear();
    s.written.clear();
    s.misuse.clear();
    s.source = SourceRecord{};
    for (std::size_t p = 0; p < scenario.platforms.size(); ++p) {
        s.platforms.push_back(std::make_unique<_cl_platform_id>(_cl_platform_id{p}));
        // Added even for a platform without devices, so that devices[p] always belongs to
        // platforms[p].
        s.devices.emplace_back();
        for (std::size_t d = 0; d < scenario.platforms[p].devices.size(); ++d)
            s.devices[p].push_back(std::make_unique<_cl_device_id>(_cl_device_id{p, d, 0}));
    }
}

// Can be used in the middle of a scenario. The new counter starts at 0, so the fault's call number
// counts matching calls from this point on, not from load().
void addFault(const Fault& fault) {
    state().scenario.faults.push_back(fault);
    state().faultMatches.push_back(0);
}

// An empty result means the counts are balanced. Devices are balanced at 0 and start there, while
// created objects start at 1 and need one release more than they have retains. A device retained
// once and not released is listed as "device D0.0: 1 reference(s) left".
std::vector<std::string> leaks() {
    std::vector<std::string> alive;
    const State& s = state();
    for (const auto& list : s.devices)
        for (const auto& d : list)
            if (d->references != 0)
                alive.push_back("device " + nameOf(d.get()) + ": " + std::to_string(d->references) +
                                " reference(s) left");
    for (const auto& c : s.contexts)
        if (c->references > 0)
            alive.push_back("context " + nameOf(c.get()) + ": " + std::to_string(c->references) + " reference(s) left");
    for (const auto& q : s.queues)
        if (q->references > 0)
            alive.push_back("queue " + nameOf(q.get()) + ": " + std::to_string(q->references) + " reference(s) left");
    for (const auto& p : s.programs)
        if (p->references > 0)
            alive.push_back("program " + nameOf(p.get()) + ": " + std::to_string(p->references) + " reference(s) left");
    return alive;
}

// Returns a copy, as the other accessors do, so a result already taken is not changed by later
// calls or by load().
std::vector<std::string> misuse() { return state().misuse; }

std::vector<std::string> calls() { return state().calls; }

std::vector<Written> written() { return state().written; }

SourceRecord lastSource() { return state().source; }

}  // namespace standin

extern "C" {

cl_int CL_API_CALL clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
    log("clGetPlatformIDs");
    cl_int code;
    // Asked before the argument checks, so a scripted fault wins over a misuse in the same call
    // and the misuse is not recorded.
    if (faulted("clGetPlatformIDs", 0, code)) return code;
    State& s = state();
    const auto count = static_cast<cl_uint>(s.platforms.size());
    if (num_entries == 0 && platforms) return misuse("clGetPlatformIDs: no room for platforms", CL_INVALID_VALUE);
    // A conforming implementation: asking for nothing into nowhere is invalid.
    if (!platforms && !num_platforms) return misuse("clGetPlatformIDs: nowhere to answer", CL_INVALID_VALUE);
    // Both limits matter: a small buffer receives only the first num_entries handles, and a large
    // one is not filled beyond the real count. The count reported below is the full number either
    // way.
    if (platforms)
        for (cl_uint i = 0; i < num_entries && i < count; ++i) platforms[i] = s.platforms[i].get();
    if (num_platforms) *num_platforms = count;
    return CL_SUCCESS;
}

cl_int CL_API_CALL clGetPlatformInfo(cl_platform_id platform, cl_platform_info param_name, size_t param_value_size,
                                     void* param_value, size_t* param_value_size_ret) {
    const std::string call = "clGetPlatformInfo(" + nameOf(platform) + ", " + infoName(param_name) + ")";
    log(call);
    _cl_platform_id* p = findPlatform(platform);
    if (!p) return misuse(call + " on an unknown platform", CL_INVALID_PLATFORM);
    cl_int code;
    // Passing the parameter lets a fault hit one query, for example the name, and leave the others
    // working. As it precedes answer(), the size query and the query for the text count as two
    // matches.
    if (faulted("clGetPlatformInfo", param_name, code)) return code;
    const standin::Platform& script = state().scenario.platforms[p->index];
    switch (param_name) {
    case CL_PLATFORM_NAME: return answerText(script.name, param_value_size, param_value, param_value_size_ret, call);
    case CL_PLATFORM_VENDOR:
        return answerText("Stand-in Vendor", param_value_size, param_value, param_value_size_ret, call);
    case CL_PLATFORM_VERSION:
        return answerText("OpenCL 3.0 stand-in", param_value_size, param_value, param_value_size_ret, call);
    default: return misuse(call + ": query the stand-in does not answer", CL_INVALID_VALUE);
    }
}

cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id platform, cl_device_type device_type, cl_uint num_entries,
                                  cl_device_id* devices, cl_uint* num_devices) {
    const std::string call = "clGetDeviceIDs(" + nameOf(platform) + ", " + typeName(device_type) + ")";
    log(call);
    _cl_platform_id* p = findPlatform(platform);
    if (!p) return misuse(call + " on an unknown platform", CL_INVALID_PLATFORM);
    cl_int code;
    // The device type takes the place of the info parameter, so a fault can be limited to, say,
    // GPU queries while CPU queries succeed.
    if (faulted("clGetDeviceIDs", static_cast<cl_uint>(device_type), code)) return code;
    State& s = state();
    const standin::Platform& script = s.scenario.platforms[p->index];
    // A lasting error of the whole platform, returned for any device type, in contrast to a fault
    // that can be tied to a type or a call number.
    if (script.deviceQueryError != CL_SUCCESS) return script.deviceQueryError;
    if ((num_entries == 0 && devices) || (!devices && !num_devices))
        return misuse(call + ": invalid entries", CL_INVALID_VALUE);

    std::vector<cl_device_id> matching;
    for (std::size_t d = 0; d < script.devices.size(); ++d) {
        // ALL takes everything, and DEFAULT takes just the first device, since `matching` is empty
        // only then. Other types are bit masks: CPU | GPU matches a device that has either bit.
        const bool wanted =
            device_type == CL_DEVICE_TYPE_ALL ||
            (device_type == CL_DEVICE_TYPE_DEFAULT ? matching.empty() : (script.devices[d].type & device_type) != 0);
        if (wanted) matching.push_back(s.devices[p->index][d].get());
    }
    // Written before the not-found return, so a caller that asked for the count sees 0 together
    // with CL_DEVICE_NOT_FOUND.
    if (num_devices) *num_devices = static_cast<cl_uint>(matching.size());
    if (matching.empty()) return CL_DEVICE_NOT_FOUND;
    if (devices)
        for (cl_uint i = 0; i < num_entries && i < matching.size(); ++i) devices[i] = matching[i];
    return CL_SUCCESS;
}

cl_int CL_API_CALL clGetDeviceInfo(cl_device_id device, cl_device_info param_name, size_t param_value_size,
                                   void* param_value, size_t* param_value_size_ret) {
    const std::string call = "clGetDeviceInfo(" + nameOf(device) + ", " + infoName(param_name) + ")";
    log(call);
    _cl_device_id* d = findDevice(device);
    if (!d) return misuse(call + " on an unknown device", CL_INVALID_DEVICE);
    cl_int code;
    if (faulted("clGetDeviceInfo", param_name, code)) return code;
    const standin::Device& script = scriptedDevice(d);
    // Raw bytes in the script override the regular answer and are returned with exactly their own
    // length. They can also answer a parameter the switch below does not know.
    auto raw = script.raw.find(param_name);
    if (raw != script.raw.end())
        return answer(raw->second.data(), raw->second.size(), param_value_size, param_value, param_value_size_ret,
                      call);
    switch (param_name) {
    case CL_DEVICE_TYPE: return answerValue(script.type, param_value_size, param_value, param_value_size_ret, call);
    case CL_DEVICE_PLATFORM: {
        const cl_platform_id owner = state().platforms[d->platform].get();
        return answerValue(owner, param_value_size, param_value, param_value_size_ret, call);
    }
    case CL_DEVICE_NAME: return answerText(script.name, param_value_size, param_value, param_value_size_ret, call);
    case CL_DEVICE_VENDOR: return answerText(script.vendor, param_value_size, param_value, param_value_size_ret, call);
    case CL_DEVICE_VERSION:
        return answerText(script.version, param_value_size, param_value, param_value_size_ret, call);
    case CL_DEVICE_MAX_COMPUTE_UNITS:
        return answerValue(script.computeUnits, param_value_size, param_value, param_value_size_ret, call);
    case CL_DEVICE_GLOBAL_MEM_SIZE:
        return answerValue(script.globalMemSize, param_value_size, param_value, param_value_size_ret, call);
    case CL_DEVICE_LOCAL_MEM_SIZE:
        return answerValue(script.localMemSize, param_value_size, param_value, param_value_size_ret, call);
    case CL_DEVICE_MAX_WORK_GROUP_SIZE:
        return answerValue(script.maxWorkGroupSize, param_value_size, param_value, param_value_size_ret, call);
    default: return misuse(call + ": query the stand-in does not answer", CL_INVALID_VALUE);
    }
}

// Uses findDevice() rather than findLive(), because the first retain of a device starts from a
// count of zero.
cl_int CL_API_CALL clRetainDevice(cl_device_id device) {
    return countReference(findDevice(device), "clRetainDevice", nameOf(device), CL_INVALID_DEVICE, +1);
}

cl_int CL_API_CALL clReleaseDevice(cl_device_id device) {
    return countReference(findDevice(device), "clReleaseDevice", nameOf(device), CL_INVALID_DEVICE, -1);
}

cl_context CL_API_CALL clCreateContext(const cl_context_properties* properties, cl_uint num_devices,
                                       const cl_device_id* devices,
                                       void(CL_CALLBACK* pfn_notify)(const char*, const void*, size_t, void*),
                                       void* user_data, cl_int* errcode_ret) {
    std::string list;
    // The text is built before the arguments are checked, so the loop itself has to cope with a
    // null list that comes with a non-zero count.
    for (cl_uint i = 0; devices && i < num_devices; ++i) list += (i ? ", " : "") + nameOf(devices[i]);
    const std::string call = "clCreateContext(properties=" + nullness(properties) + ", devices=[" + list +
                             "], callback=" + nullness(reinterpret_cast<const void*>(pfn_notify)) +
                             ", user_data=" + nullness(user_data) + ")";
    log(call);
    // Object-creating calls return a handle, so the error travels through errcode_ret, which the
    // caller may leave null.
    auto fail = [&](cl_int code) -> cl_context {
        if (errcode_ret) *errcode_ret = code;
        return nullptr;
    };
    if (num_devices == 0 || !devices) return fail(misuse(call + ": no devices", CL_INVALID_VALUE));
    for (cl_uint i = 0; i < num_devices; ++i)
        if (!findDevice(devices[i])) return fail(misuse(call + ": unknown device", CL_INVALID_DEVICE));
    cl_int code;
    if (faulted("clCreateContext", 0, code)) return fail(code);
    State& s = state();
    auto context = std::make_unique<_cl_context>();
    // Released contexts stay in the vector, so its size never shrinks within a scenario and no id
    // is used twice. The first context is 1, and a creation that fails uses up no number.
    context->id = static_cast<int>(s.contexts.size()) + 1;
    context->devices.assign(devices, devices + num_devices);
    s.contexts.push_back(std::move(context));
    if (errcode_ret) *errcode_ret = CL_SUCCESS;
    return s.contexts.back().get();
}

cl_int CL_API_CALL clRetainContext(cl_context context) {
    return countReference(findLive(state().contexts, context), "clRetainContext", nameOf(context), CL_INVALID_CONTEXT,
                          +1);
}

cl_int CL_API_CALL clReleaseContext(cl_context context) {
    return countReference(findLive(state().contexts, context), "clReleaseContext", nameOf(context), CL_INVALID_CONTEXT,
                          -1);
}

cl_command_queue CL_API_CALL clCreateCommandQueueWithProperties(cl_context context, cl_device_id device,
                                                                const cl_queue_properties* properties,
                                                                cl_int* errcode_ret) {
    std::string list = "null";
    if (properties) {
        list = "[";
        const cl_queue_properties* p = properties;
        // The list holds name and value pairs and ends with a single 0 in a name's place, hence
        // the step of 2. The input {0x1093, 2, 0} is logged as "[0x1093, 2, 0]", and an empty list
        // as "[0]".
        for (; *p != 0; p += 2) list += hex(p[0]) + ", " + std::to_string(p[1]) + ", ";
        list += "0]";
    }
    const std::string call =
        "clCreateCommandQueueWithProperties(" + nameOf(context) + ", " + nameOf(device) + ", " + list + ")";
    log(call);
    auto fail = [&](cl_int code) -> cl_command_queue {
        if (errcode_ret) *errcode_ret = code;
        return nullptr;
    };
    State& s = state();
    _cl_context* c = findLive(s.contexts, context);
    if (!c) return fail(misuse(call + ": context not alive", CL_INVALID_CONTEXT));
    // Also covers null and unknown devices, since neither can be in a context's list.
    if (!inContext(c, device)) return fail(misuse(call + ": device not in the context", CL_INVALID_DEVICE));
    cl_int code;
    if (faulted("clCreateCommandQueueWithProperties", 0, code)) return fail(code);
    auto queue = std::make_unique<_cl_command_queue>();
    queue->id = static_cast<int>(s.queues.size()) + 1;
    queue->context = context;
    queue->device = device;
    s.queues.push_back(std::move(queue));
    if (errcode_ret) *errcode_ret = CL_SUCCESS;
    return s.queues.back().get();
}

cl_int CL_API_CALL clRetainCommandQueue(cl_command_queue command_queue) {
    return countReference(findLive(state().queues, command_queue), "clRetainCommandQueue", nameOf(command_queue),
                          CL_INVALID_COMMAND_QUEUE, +1);
}

cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue command_queue) {
    return countReference(findLive(state().queues, command_queue), "clReleaseCommandQueue", nameOf(command_queue),
                          CL_INVALID_COMMAND_QUEUE, -1);
}

cl_program CL_API_CALL clCreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                                 const size_t* lengths, cl_int* errcode_ret) {
    const std::string call = "clCreateProgramWithSource(" + nameOf(context) + ", count=" + std::to_string(count) +
                             ", lengths=" + nullness(lengths) + ")";
    log(call);
    auto fail = [&](cl_int code) -> cl_program {
        if (errcode_ret) *errcode_ret = code;
        return nullptr;
    };
    State& s = state();
    if (!findLive(s.contexts, context)) return fail(misuse(call + ": context not alive", CL_INVALID_CONTEXT));
    if (count == 0 || !strings) return fail(misuse(call + ": no strings", CL_INVALID_VALUE));
    standin::SourceRecord record;
    record.count = count;
    record.lengthsGiven = lengths != nullptr;
    for (cl_uint i = 0; i < count; ++i) {
        if (!strings[i]) return fail(misuse(call + ": null string", CL_INVALID_VALUE));
        // A length of 0 means the string is NUL-terminated, as does a null `lengths`. With strings
        // "abc" and "de" and lengths {2, 0}, the recorded source is "ab" + "de" = "abde", while
        // record.lengths keeps the 2 and 0 as given.
        const std::size_t length = lengths && lengths[i] != 0 ? lengths[i] : std::strlen(strings[i]);
        if (lengths) record.lengths.push_back(lengths[i]);
        record.source.append(strings[i], length);
    }
    // Stored only once all strings have been read, so a refused call leaves the previous record in
    // place. It precedes the fault check, so a test can inspect the source of a creation that was
    // made to fail.
    s.source = record;
    cl_int code;
    if (faulted("clCreateProgramWithSource", 0, code)) return fail(code);
    auto program = std::make_unique<_cl_program>();
    program->id = static_cast<int>(s.programs.size()) + 1;
    program->context = context;
    s.programs.push_back(std::move(program));
    if (errcode_ret) *errcode_ret = CL_SUCCESS;
    return s.programs.back().get();
}

cl_int CL_API_CALL clBuildProgram(cl_program program, cl_uint num_devices, const cl_device_id* device_list,
                                  const char* options, void(CL_CALLBACK* pfn_notify)(cl_program, void*),
                                  void* user_data) {
    std::string list;
    for (cl_uint i = 0; device_list && i < num_devices; ++i) list += (i ? ", " : "") + nameOf(device_list[i]);
    const std::string call = "clBuildProgram(" + nameOf(program) + ", devices=[" + list +
                             "], options=" + (options ? "\"" + std::string(options) + "\"" : std::string("null")) +
                             ", callback=" + nullness(reinterpret_cast<const void*>(pfn_notify)) +
                             ", user_data=" + nullness(user_data) + ")";
    log(call);
    State& s = state();
    _cl_program* p = findLive(s.programs, program);
    if (!p) return misuse(call + ": program not alive", CL_INVALID_PROGRAM);
    // The count and the list must be given together or left out together. With 0 and null the loop
    // below does nothing, and the build stands for the context's devices.
    if ((num_devices == 0) != (device_list == nullptr)) return misuse(call + ": device list", CL_INVALID_VALUE);
    for (cl_uint i = 0; i < num_devices; ++i)
        if (!inContext(p->context, device_list[i]))
            return misuse(call + ": device not in the context", CL_INVALID_DEVICE);
    cl_int code;
    if (faulted("clBuildProgram", 0, code)) {
        // A scripted failure changes the program as well as the return code, so a later
        // CL_PROGRAM_BUILD_STATUS query agrees with it. Calls refused above leave the status as it
        // was.
        p->status = CL_BUILD_ERROR;
        return code;
    }
    p->status = CL_BUILD_SUCCESS;
    return CL_SUCCESS;
}

cl_int CL_API_CALL clGetProgramBuildInfo(cl_program program, cl_device_id device, cl_program_build_info param_name,
                                         size_t param_value_size, void* param_value, size_t* param_value_size_ret) {
    const std::string call =
        "clGetProgramBuildInfo(" + nameOf(program) + ", " + nameOf(device) + ", " + infoName(param_name) + ")";
    log(call);
    State& s = state();
    _cl_program* p = findLive(s.programs, program);
    if (!p) return misuse(call + ": program not alive", CL_INVALID_PROGRAM);
    // The device is only checked for membership; status and log are the same for all devices of
    // the program.
    if (!inContext(p->context, device)) return misuse(call + ": device not in the context", CL_INVALID_DEVICE);
    cl_int code;
    if (faulted("clGetProgramBuildInfo", param_name, code)) return code;
    switch (param_name) {
    case CL_PROGRAM_BUILD_STATUS:
        return answerValue(p->status, param_value_size, param_value, param_value_size_ret, call);
    case CL_PROGRAM_BUILD_LOG: {
        // Before a build the log is empty, which still reports 1 byte for the NUL. Afterwards the
        // scenario's log is returned for successful and failed builds alike, so warnings can be
        // scripted too.
        const std::string log = p->status == CL_BUILD_NONE ? std::string() : s.scenario.buildLog;
        return answerText(log, param_value_size, param_value, param_value_size_ret, call);
    }
    default: return misuse(call + ": query the stand-in does not answer", CL_INVALID_VALUE);
    }
}

cl_int CL_API_CALL clGetProgramInfo(cl_program program, cl_program_info param_name, size_t param_value_size,
                                    void* param_value, size_t* param_value_size_ret) {
    const std::string call = "clGetProgramInfo(" + nameOf(program) + ", " + infoName(param_name) + ")";
    log(call);
    State& s = state();
    _cl_program* p = findLive(s.programs, program);
    if (!p) return misuse(call + ": program not alive", CL_INVALID_PROGRAM);
    cl_int code;
    if (faulted("clGetProgramInfo", param_name, code)) return code;
    switch (param_name) {
    case CL_PROGRAM_REFERENCE_COUNT: {
        // The live count, so a test can see the effect of retains and releases on a program
        // directly. findLive() has already ensured that it is above zero.
        const auto count = static_cast<cl_uint>(p->references);
        return answerValue(count, param_value_size, param_value, param_value_size_ret, call);
    }
    case CL_PROGRAM_CONTEXT: return answerValue(p->context, param_value_size, param_value, param_value_size_ret, call);
    case CL_PROGRAM_NUM_DEVICES: {
        const auto count = static_cast<cl_uint>(p->context->devices.size());
        return answerValue(count, param_value_size, param_value, param_value_size_ret, call);
    }
    case CL_PROGRAM_DEVICES:
        // The answer is the handle array itself, so its size is in bytes: two devices with 8-byte
        // pointers give 16.
        return answer(p->context->devices.data(), p->context->devices.size() * sizeof(cl_device_id), param_value_size,
                      param_value, param_value_size_ret, call);
    default: return misuse(call + ": query the stand-in does not answer", CL_INVALID_VALUE);
    }
}

cl_int CL_API_CALL clRetainProgram(cl_program program) {
    return countReference(findLive(state().programs, program), "clRetainProgram", nameOf(program), CL_INVALID_PROGRAM,
                          +1);
}

// The release that brings the count to 0 succeeds, but the object stays in State. A further
// release finds no live program and is recorded as misuse with CL_INVALID_PROGRAM.
cl_int CL_API_CALL clReleaseProgram(cl_program program) {
    return countReference(findLive(state().programs, program), "clReleaseProgram", nameOf(program), CL_INVALID_PROGRAM,
                          -1);
}

}  // extern "C"
