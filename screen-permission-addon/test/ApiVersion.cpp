// Prints the Node-API version that the module at argv[1] reports to the runtime loading it.
// Lazy binding lets the module load here although the Node-API functions it calls are undefined.
#include <cstdint>
#include <cstdio>

#include <dlfcn.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    using VersionQuery = std::int32_t (*)();
    auto query =
        reinterpret_cast<VersionQuery>(dlsym(module, "node_api_module_get_api_version_v1"));
    if (query == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    std::printf("%d\n", static_cast<int>(query()));
    dlclose(module);
    return 0;
}
