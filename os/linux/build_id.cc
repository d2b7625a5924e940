// The build's identity, fixed when the build was configured.
#include "yarx.h"
#include "yarx_build_id.h"

const char *yarx_get_git_branch(void) { return YARX_BUILD_GIT_BRANCH; }

const char *yarx_get_git_commit(void) { return YARX_BUILD_GIT_COMMIT; }
