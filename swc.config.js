// One compiler set-up for the module and the component tests. The classic
// JSX transform (React.createElement) keeps module.js loadable by hosts that
// do not share react/jsx-runtime with plug-ins.
module.exports = function swcOptions({ module } = {}) {
  return {
    jsc: {
      parser: { syntax: 'typescript', tsx: true },
      target: 'es2019',
      transform: { react: { runtime: 'classic' } },
    },
    ...(module ? { module: { type: module } } : {}),
  };
};
