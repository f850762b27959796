#pragma once

namespace desktop::main {}
