// Every GoogleTest case ctest lists keeps the properties the suite's
// guarantees rest on: it runs through brv-test-env, its executable is
// among its labels (so -L picks whole executables and their areas) and,
// last, the skip pattern that only a finished run prints (so a case that
// skips and then ends early fails).
// Arguments: ctest, the build folder, the skip pattern.
import { spawnSync } from 'node:child_process';
import path from 'node:path';

const [ctest, build, skip] = process.argv.slice(2);
const run = spawnSync(ctest, ['--show-only=json-v1'], { cwd: build, encoding: 'utf8', maxBuffer: 1 << 28, timeout: 120000 });
if (run.status !== 0) {
  console.error(`ctest --show-only failed: ${run.stderr || run.error}`);
  process.exit(1);
}
const listed = JSON.parse(run.stdout).tests;
const wrong = [];
let cases = 0;
for (const test of listed) {
  const props = Object.fromEntries((test.properties || []).map((p) => [p.name, p.value]));
  const skips = props.SKIP_REGULAR_EXPRESSION;
  if (!skips) continue;  // not a GoogleTest case
  ++cases;
  // The executable follows the runner; a sanitizer build puts
  // scripts/sanitize-env.sh before the runner.
  const command = test.command || [];
  const runner = command.findIndex((part) => path.basename(part) === 'brv-test-env');
  if (runner < 0) wrong.push(`${test.name}: does not run through brv-test-env: ${JSON.stringify(command)}`);
  const exe = path.basename(command[runner + 1] || '');
  const labels = props.LABELS || [];
  const last = Array.isArray(skips) ? skips[skips.length - 1] : skips;
  if (last !== skip) wrong.push(`${test.name}: skip pattern ${JSON.stringify(last)}`);
  if (!labels.includes(exe)) wrong.push(`${test.name}: labels ${JSON.stringify(labels)} lack ${exe}`);
}
for (const line of wrong.slice(0, 20)) console.error(line);
if (cases === 0) wrong.push('no GoogleTest case listed');
console.log(`${cases} cases read, ${wrong.length} wrong`);
process.exit(wrong.length ? 1 : 0);
