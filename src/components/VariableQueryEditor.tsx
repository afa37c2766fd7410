import React, { useCallback, useRef, useState } from 'react';
import { QueryEditorProps } from '@grafana/data';

import type { DataSource } from '../datasource';
import { VelmoOptions, VelmoQuery } from '../types';
import { variableQuery } from '../variableQuery';
import { QueryEditor } from './QueryEditor';

type Props = QueryEditorProps<DataSource, VelmoQuery, VelmoOptions, VelmoQuery>;

/**
 * The query of a dashboard variable: the fields of a panel query and what
 * becomes of the reply. The host runs a variable's query on every change it
 * is given, so changes are kept here while typing and handed over when a
 * field is left or a style is picked. Points and State names are left out:
 * the options are channel names and event texts, which neither changes.
 */
export function VariableQueryEditor(props: Props) {
  const { datasource, onChange } = props;
  const [draft, setDraft] = useState(() => variableQuery(props.query));
  // The latest draft, for a change and a run in the same event.
  const latest = useRef(draft);

  const onDraft = useCallback((q: VelmoQuery) => {
    latest.current = q;
    setDraft(q);
  }, []);
  const onCommit = useCallback(() => onChange(latest.current), [onChange]);

  return (
    <div>
      <QueryEditor datasource={datasource} query={draft} onChange={onDraft} onRunQuery={onCommit} fieldsOnly />
      <p className="velmo-variable-options" style={{ marginTop: 8, opacity: 0.8 }}>
        Options: the channel names of the time series (their display names, e.g. &quot;Boiler 1 temperature&quot;), or
        for the style Events the event texts. In the order of the reply, each once; the variable&apos;s Regex and Sort
        apply afterwards.
      </p>
    </div>
  );
}
