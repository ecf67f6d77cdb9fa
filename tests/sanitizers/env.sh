# Sourced by scripts/sanitize and scripts/fuzz: how the sanitizer runtimes
# behave in every process they start.
supp_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Leaks are checked at every exit. Stack use after return and the order of
# static initialisers are off by default and cheap here.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$supp_dir/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
unset supp_dir
