"""lunor's main example. Detection is still being built; for now this checks
that the native engine imports and reports its version."""

import lunor

print(f"lunor native engine {lunor.__version__} imported")
