// Runs each page test file in a node process of its own, two at a time, and prints each file's
// report when the file ends; exits 1 when any file failed. (Node 18's test runner has no
// --test-concurrency.) Each test and hook has its own time limit (harness.js).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');

const AT_ONCE = 2;
const files = fs.readdirSync(__dirname).filter((f) => f.endsWith('.test.js')).sort();
const failed = [];
let next = 0;

function runFile(file) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--test', file], {
      cwd: __dirname,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const output = [];
    child.stdout.on('data', (d) => output.push(d));
    child.stderr.on('data', (d) => output.push(d));
    child.on('error', (e) => output.push(Buffer.from(String(e) + '\n')));
    child.on('close', (code, signal) => {
      process.stdout.write(`# ${file}\n${Buffer.concat(output).toString()}\n`);
      if (code !== 0) failed.push(`${file} (${signal || 'exit ' + code})`);
      resolve();
    });
  });
}

// One lane: takes the next file until none is left.
async function lane() {
  while (next < files.length) await runFile(files[next++]);
}

Promise.all(Array.from({ length: AT_ONCE }, lane)).then(() => {
  if (files.length === 0) failed.push('no *.test.js files found');
  if (failed.length) {
    console.log(`page tests failed: ${failed.join(', ')}`);
    process.exitCode = 1;
  } else {
    console.log(`page tests passed: ${files.length} files`);
  }
});
