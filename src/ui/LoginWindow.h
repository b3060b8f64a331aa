// LoginWindow: the first window of the system (opened without modality at start-up). Its
// definition and its handlers: connecting to the login service (and again, every two seconds,
// while it cannot be reached), sending the login request and opening ConfirmWindow on an
// accepted reply.
#pragma once

#include "ui/WindowDefinition.h"

namespace exam {

WindowDefinition loginWindowDefinition();

void onLoginCreated(Window& window);
void onLoginReply(Window& window);   // 客户1 DataArrival
void onLoginConnectionClosed(Window& window);  // 客户1 ConnectionClosed
void onLoginRetry(Window& window);   // 重连时钟 tick
void onLoginButton(Window& window);  // 登录按钮 clicked

}  // namespace exam
