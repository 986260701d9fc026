#!/usr/bin/env node
// A stand-in for a coding agent's Agent Client Protocol adapter: JSON-RPC 2.0, one object per
// line on standard input and output. It answers initialize, session/new, session/prompt (with
// streamed session/update notifications) and session/cancel, and a few "_test/..." requests let
// a test make it misbehave: stop reading (for good, or until SIGUSR2), die, start a program of
// its own, leave a program holding its output, write bad bytes or an over-long line, report its
// environment and folder.
'use strict';

const readline = require('readline');
const write = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const reply = (id, result) => write({ jsonrpc: '2.0', id, result });
const update = (sessionId, text) =>
  write({ jsonrpc: '2.0', method: 'session/update',
          params: { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } } } });

let pending = null;  // the prompt a cancel answers
let sessions = 0;
const rl = readline.createInterface({ input: process.stdin, terminal: false });

rl.on('line', (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch (e) { process.stderr.write('unreadable line\n'); return; }
  const { id, method, params } = msg;
  switch (method) {
    case 'initialize':
      return reply(id, { protocolVersion: 1, agentCapabilities: { loadSession: true }, authMethods: [] });
    case 'session/new':
    case 'session/load':
      sessions += 1;
      return reply(id, {
        sessionId: 'fake-session-' + sessions,
        configOptions: [
          { id: 'model', category: 'model', currentValue: 'fast', options: [
            { value: 'fast', name: 'Fast model' },
            { group: 'more', name: 'More', options: [{ value: 'deep', name: 'Deep model' }] } ] },
          { id: 'effort', category: 'thought_level', currentValue: 'medium', options: [
            { value: 'low', name: 'Low' }, { value: 'medium', name: 'Medium' } ] } ],
        cwd: params && params.cwd });
    case 'session/prompt': {
      const text = (params.prompt || []).map((p) => p.text || '').join('');
      if (text === 'wait for cancel') { pending = id; update(params.sessionId, 'waiting'); return; }
      update(params.sessionId, 'thinking about: ' + text);
      update(params.sessionId, 'done');
      return reply(id, { stopReason: 'end_turn' });
    }
    case 'session/cancel':
      if (pending !== null) { reply(pending, { stopReason: 'cancelled' }); pending = null; }
      return;
    // Codex's app-server questions (the Codex program of a fake runtime is this script too).
    case 'model/list':
      return reply(id, { data: [
        { model: 'gpt-fast', displayName: 'GPT Fast', defaultReasoningEffort: 'low', isDefault: false,
          supportedReasoningEfforts: [{ reasoningEffort: 'low' }] },
        { model: 'gpt-deep', displayName: 'GPT Deep', defaultReasoningEffort: 'high', isDefault: true,
          supportedReasoningEfforts: [{ reasoningEffort: 'medium' }, { reasoningEffort: 'high' }] } ] });
    case 'config/read':
      return reply(id, { config: {} });
    case '_test/stop_reading':
      reply(id, {});
      rl.close();
      process.stdin.pause();
      setInterval(() => {}, 1000);
      return;
    case '_test/pause_reading': {
      // Until SIGUSR2 (SIGUSR1 belongs to node's debugger); the timer keeps node running meanwhile.
      const alive = setInterval(() => {}, 1000);
      process.once('SIGUSR2', () => { clearInterval(alive); rl.resume(); });
      reply(id, { pid: process.pid });
      rl.pause();
      return;
    }
    case '_test/child': {
      // A program of its own in the adapter's process group, as the agent's own tools run.
      const child = require('child_process').spawn('sleep', [String(params.seconds)], { stdio: 'ignore' });
      return reply(id, { pid: process.pid, child: child.pid });
    }
    case '_test/orphan': {
      // A program of its own, in another process group, that keeps the adapter's output open.
      const child = require('child_process').spawn('sleep', ['600'],
                                                   { detached: true, stdio: ['ignore', 'inherit', 'inherit'] });
      child.unref();
      return reply(id, { pid: process.pid, orphan: child.pid });
    }
    case '_test/exit':
      process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id, result: {} }) + '\n', () => process.exit(params.code));
      return;
    case '_test/stderr':
      process.stderr.write(params.text);
      return reply(id, {});
    case '_test/bad_bytes':
      process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
      return reply(id, {});
    case '_test/long_line':
      process.stdout.write('x'.repeat(params.bytes) + '\n');
      return reply(id, {});
    case '_test/env':
      return reply(id, { cwd: process.cwd(), claude_code_executable: process.env.CLAUDE_CODE_EXECUTABLE || null,
                         codex_path: process.env.CODEX_PATH || null, path: process.env.PATH });
    default:
      if (id !== undefined) write({ jsonrpc: '2.0', id, error: { code: -32601, message: 'no such method' } });
  }
});
