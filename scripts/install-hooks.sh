#!/bin/sh
# Installs scripts/pre-commit as the repository's pre-commit hook.  What is
# installed only calls the script of the work tree that commits, so it follows
# the script as it changes, in every work tree of the repository.  A hook of
# another origin is kept, and the installation refused.
#
#   sh scripts/install-hooks.sh
set -eu
cd "$(dirname "$0")/.."
hook=$(git rev-parse --git-path hooks/pre-commit)
marker="# ravelin pre-commit hook"
if [ -e "$hook" ] && ! grep -qF "$marker" "$hook"; then
  echo "install-hooks: $hook exists and is not Ravelin's; remove it first to install this one" >&2
  exit 1
fi
mkdir -p "$(dirname "$hook")"
cat >"$hook" <<HOOK
#!/bin/sh
$marker (scripts/install-hooks.sh): the format and clang-tidy of the staged change.
# A work tree of a revision without the script commits unchecked.
script="\$(git rev-parse --show-toplevel)/scripts/pre-commit"
[ -f "\$script" ] || exit 0
exec sh "\$script" "\$@"
HOOK
chmod +x "$hook"
echo "installed $hook"
