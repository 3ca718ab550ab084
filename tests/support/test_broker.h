// The RabbitMQ broker that scripts/services starts for the tests and benchmarks, as dial
// settings read from its DBM_TEST_AMQP_* variables (empty when unset).
#pragma once

#include <cstdlib>
#include <string>

#include "libs/tools/rabbitmq/amqp.h"

namespace testing_support {

inline tools::rabbitmq::amqp::DialParams TestBroker() {
  auto get = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  tools::rabbitmq::amqp::DialParams p;
  p.host = get("DBM_TEST_AMQP_HOST");
  p.port = get("DBM_TEST_AMQP_PORT");
  p.user = get("DBM_TEST_AMQP_USER");
  p.password = get("DBM_TEST_AMQP_PASSWORD");
  return p;
}

}  // namespace testing_support
