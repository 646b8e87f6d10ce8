#include "Actors/Dispatcher.h"

Dispatcher::Dispatcher() : stopped_(std::make_shared<std::atomic<bool>>(false)) {}

Dispatcher::~Dispatcher() { MarkStopped(); }
