'use strict';
// Starts the S3 server of the tests (@20minutes/s3rver, which checks SigV4
// signatures) with its command line, adding the key pairs of S3_EXTRA_KEYS
// ("id:secret,...") to its own S3RVER:S3RVER. Ends when its standard input
// closes, so it never outlives the test process that started it.
const os = require('os');
const path = require('path');

// Where ./dev deps installs it.
const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
const modules = path.join(cache, 'orvik', 's3rver-4.0.4', 'node_modules');
const lib = path.join(modules, '@20minutes', 's3rver', 'lib');
const AWSAccount = require(path.join(lib, 'models', 'account.js'));

for (const pair of (process.env.S3_EXTRA_KEYS || '').split(',').filter(Boolean)) {
  const colon = pair.indexOf(':');
  AWSAccount.DUMMY_ACCOUNT.createKeyPair(pair.slice(0, colon), pair.slice(colon + 1));
}

process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();

require(path.join(lib, 'cli.js')).parseAsync(process.argv);
