// Coroutine tasks, timers and signal waits of the application.
#pragma once

#include <QCoroSignal>
#include <QCoroTask>
#include <QCoroTimer>
