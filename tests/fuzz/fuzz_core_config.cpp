// The core's configuration reader, as is_config_valid and every load use it: any text is either
// a configuration or an error message, never a crash or a hang.
#include "config.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string scratchFile()
{
    char pattern[] = "/tmp/tavren-fuzz-config-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd >= 0)
        ::close(fd);
    return pattern;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const auto result = clash::parseConfigText(text);
    if (result.config) {
        const auto &config = *result.config;
        for (const auto &group : config.groups) {
            const std::string chosen = config.defaultSelection(group);
            if (!config.findProxy(chosen) && !config.findGroup(chosen))
                std::abort();
        }
    } else if (result.error.empty()) {
        std::abort();
    }
    // The file reader behind is_config_valid, for one input in sixteen (files are slow).
    if (size % 16 == 0) {
        static const std::string path = scratchFile();
        if (FILE *file = std::fopen(path.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
            const auto loaded = clash::loadConfigFile(path);
            if (bool(loaded.config) != bool(result.config))
                std::abort();
        }
    }
    return 0;
}
