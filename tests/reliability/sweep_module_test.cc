// Sweep path: a module registered, then got and called by its name.
#include <vector>

#include "tests/reliability/sweep.h"
#include "tests/reliability/sweep_support.h"
#include "yarx.h"

namespace sweep {
namespace {

const char kName[] = "sw-module";

int on_module(uintptr_t, uintptr_t argv[])
{
    ((Ctx *)argv[0])->ran++;
    return 0;
}

bool registered()
{
    yarx_module *m = yarx_module_get(kName);
    if (m)
        yarx_module_put(m);
    return m != nullptr;
}

Path register_path()
{
    Path p;
    p.name = "module_register";
    p.setup = [](Ctx &) {};
    p.act = [](Ctx &) { return (int64_t)yarx_module_register(kName, on_module); };
    p.effect = [](Ctx &) { return registered(); };
    p.verify = [](Ctx &c) {
        if (yarx_module *m = yarx_module_get(kName)) {
            yarx_module_call(m, 1, (uintptr_t)&c);
            yarx_module_put(m);
        }
    };
    // A refused name was never registered: nothing to take out then.
    p.teardown = [](Ctx &c) { c.registered = yarx_module_unregister(kName) == 0; };
    p.check = [](Ctx &c, bool ok) {
        return expect_count("calls", c.ran, ok) + expect_count("registrations", c.registered, ok);
    };
    return p;
}

INSTANTIATE_TEST_SUITE_P(Module, Sweep, ::testing::ValuesIn(cases_of(std::vector<Path>{register_path()})),
                         case_name);

} // namespace
} // namespace sweep
