// Run by ctest (node --test), which names the built module and its version reader in
// WEXI_SCREEN_PERMISSION_ADDON and WEXI_SCREEN_PERMISSION_API_VERSION. The answers depend on the
// process's DISPLAY, so each is asked in a node process of its own with the display under test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, unlinkSync } from 'node:fs';
import net from 'node:net';

const addonPath = process.env.WEXI_SCREEN_PERMISSION_ADDON;
const apiVersionReader = process.env.WEXI_SCREEN_PERMISSION_API_VERSION;
assert.ok(addonPath, 'WEXI_SCREEN_PERMISSION_ADDON names the built module');

const require = createRequire(import.meta.url);
// The X display that scripts/services.sh starts for the run, never the desktop's in DISPLAY; the
// tests that need a display that can be read are skipped, and say why, when the run has none.
const testDisplay = process.env.WEXI_TEST_DISPLAY || null;
const needsDisplay = {
    skip: testDisplay === null &&
        'no test X display: WEXI_TEST_DISPLAY names none (scripts/test starts one, and ' +
        'scripts/with-test-services runs any command beside one; ' +
        'the desktop\'s display is never used)',
};

// Runs `body` (a function body that gets `addon` and returns something JSON can carry) in a fresh
// node process whose environment holds `display` as DISPLAY (none when null).
function askInProcess(display, body) {
    const env = { ...process.env };
    delete env.DISPLAY;
    if (display !== null) env.DISPLAY = display;
    const script = `
        const addon = require(${JSON.stringify(addonPath)});
        Promise.resolve((async () => { ${body} })())
            .then((answer) => process.stdout.write(JSON.stringify(answer)));`;
    // Not execFileSync: a fake X server in this process must be able to answer the child.
    return new Promise((resolve, reject) => {
        execFile(process.execPath, ['-e', script], { env, timeout: 30_000 },
            (error, stdout, stderr) => {
                if (error) reject(new Error(`${error.message}\n${stderr}`));
                else resolve(JSON.parse(stdout));
            });
    });
}

const bothAnswers = 'return [addon.preflight(), addon.request()];';

test('the module loads and its exports hold exactly the two methods', () => {
    const addon = require(addonPath);
    assert.deepEqual(Reflect.ownKeys(addon), ['preflight', 'request']);
    assert.equal(typeof addon.preflight, 'function');
    assert.equal(typeof addon.request, 'function');
    // A second load hands back the same module.
    assert.equal(require(addonPath), addon);
});

test('the methods cannot be replaced, deleted or enumerated', () => {
    const addon = require(addonPath);
    for (const name of ['preflight', 'request']) {
        const descriptor = Object.getOwnPropertyDescriptor(addon, name);
        assert.equal(descriptor.writable, false, name);
        assert.equal(descriptor.enumerable, false, name);
        assert.equal(descriptor.configurable, false, name);
        const original = addon[name];
        assert.throws(() => { addon[name] = () => true; }, TypeError);
        assert.throws(() => { delete addon[name]; }, TypeError);
        assert.throws(() => Object.defineProperty(addon, name, { value: 1 }), TypeError);
        assert.equal(addon[name], original);
    }
    assert.deepEqual(Object.keys(addon), []);
    assert.deepEqual(JSON.stringify(addon), '{}');
});

test('a display that can be opened and read is authorised, with no prompt', needsDisplay,
    async () => {
        assert.deepEqual(await askInProcess(testDisplay, bothAnswers), [true, true]);
    });

test('no display, or one that cannot be reached, is denied', async (t) => {
    const cases = [
        ['no DISPLAY at all', null],
        ['an empty DISPLAY', ''],
        ['a display no server listens on', ':4721'],
        ['a display name that does not parse', 'not a display name'],
        ['a screen the server does not have',
            testDisplay && `${testDisplay.replace(/\.\d+$/, '')}.7`, needsDisplay],
    ];
    for (const [label, display, options = {}] of cases) {
        await t.test(label, options, async () => {
            assert.deepEqual(await askInProcess(display, bothAnswers), [false, false]);
        });
    }
});

test('a server that refuses the connection is denied', async (t) => {
    // Answers every connection setup with a refusal, as a server does for a client it will not
    // authorise, so the display exists but cannot be read.
    const socketPath = '/tmp/.X11-unix/X4722';
    mkdirSync('/tmp/.X11-unix', { recursive: true });
    try { unlinkSync(socketPath); } catch { /* none left behind */ }
    let connections = 0;
    const server = net.createServer((socket) => {
        connections += 1;
        socket.once('data', () => {
            const reason = Buffer.from('No protocol specified\n\0\0'); // padded to 4 bytes
            const header = Buffer.alloc(8);
            header.writeUInt8(0, 0); // Failed
            header.writeUInt8(22, 1); // reason length without padding
            header.writeUInt16LE(11, 2);
            header.writeUInt16LE(0, 4);
            header.writeUInt16LE(reason.length / 4, 6);
            socket.end(Buffer.concat([header, reason]));
        });
        socket.on('error', () => {});
    });
    await new Promise((resolve) => server.listen(socketPath, resolve));
    t.after(() => new Promise((resolve) => server.close(resolve)));
    assert.deepEqual(await askInProcess(':4722', bothAnswers), [false, false]);
    assert.ok(connections > 0, 'the module asked the server');
});

// Starts an Xvfb of the test's own on a display number it picks; stopped after the test.
async function startXServer(t) {
    const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '320x240x24', '-nolisten', 'tcp'],
        { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    t.after(() => server.kill('SIGKILL'));
    const number = await new Promise((resolve, reject) => {
        let written = '';
        server.stdio[3].on('data', (chunk) => {
            written += chunk;
            if (written.includes('\n')) resolve(written.trim());
        });
        server.once('exit', () => reject(new Error('Xvfb ended before it took a display')));
    });
    return `:${number}`;
}

test('a server that accepts and never answers holds one thread and no other display', async (t) => {
    const socketPath = '/tmp/.X11-unix/X4723';
    mkdirSync('/tmp/.X11-unix', { recursive: true });
    try { unlinkSync(socketPath); } catch { /* none left behind */ }
    const accepted = new Set();
    const hung = net.createServer((socket) => {
        accepted.add(socket);
        socket.on('error', () => {});
    });
    await new Promise((resolve) => hung.listen(socketPath, resolve));
    t.after(() => {
        for (const socket of accepted) socket.destroy();
        return new Promise((resolve) => hung.close(resolve));
    });
    const live = await startXServer(t);

    const answers = await askInProcess(':4723', `
        const threads = () => Number(/^Threads:\\s+(\\d+)$/m.exec(
            require('node:fs').readFileSync('/proc/self/status', 'utf8'))[1]);
        // Counted once the probe a call started has given up too, a second after the call: what
        // stays is the connection the server took and never set up.
        const settled = () => {
            Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 2000);
            return threads();
        };
        const first = addon.preflight();
        const afterFirst = settled();
        const later = [];
        for (let call = 0; call < 4; call += 1) later.push(addon.preflight(), addon.request());
        const addedThreads = settled() - afterFirst;
        process.env.DISPLAY = ${JSON.stringify(live)};
        // A loaded machine may take longer than a call waits; a later call then waits on the same
        // probe, so the answer comes within a few calls.
        let liveAnswered = false;
        for (let call = 0; call < 10 && !liveAnswered; call += 1) liveAnswered = addon.preflight();
        return { first, later, addedThreads, liveAnswered };`);
    assert.deepEqual(answers, {
        first: false,
        later: new Array(8).fill(false),
        addedThreads: 0,
        liveAnswered: true,
    });
    assert.ok(accepted.size >= 1, 'the module asked the server');
});

test('arguments and the receiver are ignored', needsDisplay, async () => {
    const answers = await askInProcess(testDisplay, `
        const poisoned = new Proxy({}, { get() { throw new Error('touched'); } });
        const calls = [
            () => addon.preflight('x', 1),
            () => addon.request('x', 1),
            () => addon.preflight(undefined, null, poisoned),
            () => addon.request(poisoned, Symbol('s'), 10n),
            () => addon.preflight.call(poisoned),
            () => addon.request.apply(null, [false, {}, []]),
            () => Reflect.apply(addon.preflight, 42, new Array(1000).fill(0)),
        ];
        return calls.map((call) => call());`);
    assert.deepEqual(answers, [true, true, true, true, true, true, true]);
    const denied = await askInProcess(':4721', `
        return [addon.preflight('x', 1), addon.request({ valueOf() { return true; } })];`);
    assert.deepEqual(denied, [false, false]);
});

test('the module loads and answers in worker threads too', needsDisplay, async () => {
    const answers = await askInProcess(testDisplay, `
        const { Worker } = require('node:worker_threads');
        const inWorker = () => new Promise((resolve, reject) => {
            const worker = new Worker(
                'const addon = require(' + JSON.stringify(${JSON.stringify(addonPath)}) + ');' +
                'require("node:worker_threads").parentPort.postMessage(' +
                '[Object.getOwnPropertyNames(addon), addon.preflight(), addon.request()]);',
                { eval: true });
            worker.once('message', resolve);
            worker.once('error', reject);
        });
        // The main thread holds the module as well, and two workers load it at once.
        return [addon.preflight(), ...(await Promise.all([inWorker(), inWorker()]))];`);
    assert.deepEqual(answers, [
        true,
        [['preflight', 'request'], true, true],
        [['preflight', 'request'], true, true],
    ]);
});

test('only the Node-API entry points are exported, and no Node library is linked', () => {
    const defined = execFileSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' })
        .split('\n').filter(Boolean).map((line) => line.split(/\s+/).pop()).sort();
    assert.deepEqual(defined, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
    const needed = execFileSync('readelf', ['-d', addonPath], { encoding: 'utf8' })
        .split('\n').filter((line) => line.includes('(NEEDED)'));
    assert.ok(needed.length > 0);
    assert.ok(needed.every((line) => !/libnode/.test(line)), needed.join('\n'));
});

test('the module reports Node-API version 8', () => {
    assert.ok(apiVersionReader, 'WEXI_SCREEN_PERMISSION_API_VERSION names the version reader');
    assert.equal(execFileSync(apiVersionReader, [addonPath], { encoding: 'utf8' }).trim(), '8');
});
