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

// S3 keeps every byte of a key: "lead", "/lead" and "//lead" are three
// objects, sent as the paths /bucket/lead, /bucket//lead and
// /bucket///lead. s3rver's router takes no empty path segment, and it keeps
// an object as a file named by its key, where path joining would fold those
// keys into one. So that its routes and its signature check see such a key
// whole, each '/' that follows another reaches the router escaped (the
// router decodes its parameters); and on disk each '/' that begins a key or
// follows another is written "&2f" (so a key that itself holds "&2f" is not
// kept apart here).
const Router = require(path.join(modules, '@koa', 'router'));
const middleware = Router.prototype.middleware;
Router.prototype.routes = Router.prototype.middleware = function () {
  const dispatch = middleware.call(this);
  const escaping = (ctx, next) => {
    ctx.newRouterPath = ctx.path.replace(/(?<=\/)\//g, '%2F');
    return dispatch(ctx, next);
  };
  escaping.router = dispatch.router;
  return escaping;
};
const FilesystemStore = require(path.join(lib, 'stores', 'filesystem.js'));
FilesystemStore.encodeKeyPath = (key) => key.replace(/(?<=^|\/)\//g, '&2f');
FilesystemStore.decodeKeyPath = (keyPath) => keyPath.replace(/&2f/g, '/');

for (const pair of (process.env.S3_EXTRA_KEYS || '').split(',').filter(Boolean)) {
  const colon = pair.indexOf(':');
  AWSAccount.DUMMY_ACCOUNT.createKeyPair(pair.slice(0, colon), pair.slice(colon + 1));
}

process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();

require(path.join(lib, 'cli.js')).parseAsync(process.argv);
