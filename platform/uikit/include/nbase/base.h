// The kit's base library: closures and weak callbacks, time, message loops, framework threads
// and the thread registry.
#pragma once
#include "nbase/callback.h"
#include "nbase/framework_thread.h"
#include "nbase/message_loop.h"
#include "nbase/thread_manager.h"
#include "nbase/time.h"
